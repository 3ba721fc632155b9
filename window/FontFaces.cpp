#include "FontFaces.h"

#include <cwchar>

namespace {

bool drawnInFace(HDC screen, HFONT font, const LOGFONTW& wanted, bool rasterUsable) {
    HGDIOBJ old = SelectObject(screen, font);
    wchar_t drawn[LF_FACESIZE] = {};
    TEXTMETRICW metrics{};
    bool found = GetTextFaceW(screen, LF_FACESIZE, drawn) != 0 && GetTextMetricsW(screen, &metrics) &&
                 _wcsicmp(drawn, wanted.lfFaceName) == 0 && metrics.tmCharSet == wanted.lfCharSet &&
                 (rasterUsable || (metrics.tmPitchAndFamily & (TMPF_VECTOR | TMPF_TRUETYPE)) != 0);
    SelectObject(screen, old);
    return found;
}

}  // namespace

HFONT createFontInFirstInstalledFace(LOGFONTW wanted, std::span<const wchar_t* const> faces, bool rasterUsable) {
    HDC screen = GetDC(nullptr);
    HFONT font = nullptr;
    for (const wchar_t* face : faces) {
        wcsncpy(wanted.lfFaceName, face, LF_FACESIZE - 1);
        font = CreateFontIndirectW(&wanted);
        if (drawnInFace(screen, font, wanted, rasterUsable)) {
            break;
        }
        DeleteObject(font);
        font = nullptr;
    }
    ReleaseDC(nullptr, screen);
    if (!font) {
        wcsncpy(wanted.lfFaceName, faces.front(), LF_FACESIZE - 1);
        font = CreateFontIndirectW(&wanted);
    }
    return font;
}
