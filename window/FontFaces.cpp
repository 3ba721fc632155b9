#include "FontFaces.h"

#include <cwchar>

namespace {

struct Search {
    bool rasterUsable;
    bool found;
};

int CALLBACK noteFound(const LOGFONTW*, const TEXTMETRICW*, DWORD fontType, LPARAM search) {
    auto& s = *reinterpret_cast<Search*>(search);
    if (s.rasterUsable || !(fontType & RASTER_FONTTYPE)) {
        s.found = true;
        return 0;
    }
    return 1;
}

bool isInstalled(HDC screen, const wchar_t* face, BYTE charset, bool rasterUsable) {
    LOGFONTW wanted{};
    wanted.lfCharSet = charset;
    wcsncpy(wanted.lfFaceName, face, LF_FACESIZE - 1);
    Search search{rasterUsable, false};
    EnumFontFamiliesExW(screen, &wanted, noteFound, reinterpret_cast<LPARAM>(&search), 0);
    return search.found;
}

}  // namespace

const wchar_t* firstInstalledFace(std::span<const wchar_t* const> faces, BYTE charset, bool rasterUsable) {
    HDC screen = GetDC(nullptr);
    const wchar_t* chosen = faces.front();
    for (const wchar_t* face : faces) {
        if (isInstalled(screen, face, charset, rasterUsable)) {
            chosen = face;
            break;
        }
    }
    ReleaseDC(nullptr, screen);
    return chosen;
}
