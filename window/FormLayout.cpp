#include "FormLayout.h"

#include <cwchar>

#include "Dpi.h"
#include "FontFaces.h"

namespace {

const wchar_t* windowClassOf(ControlKind kind) {
    return kind == ControlKind::PushButton ? L"BUTTON" : L"STATIC";
}

DWORD styleOf(ControlKind kind) {
    constexpr DWORD child = WS_CHILD | WS_VISIBLE;
    return kind == ControlKind::PushButton ? child | WS_TABSTOP | BS_PUSHBUTTON : child | SS_LEFT | SS_NOPREFIX;
}

HFONT createFont(const FontDescription& font, const wchar_t* face, UINT dpi) {
    LOGFONTW wanted{};
    // 72 points to the inch, sizes in ten-thousandths of a point.
    wanted.lfHeight = -MulDiv(font.size, static_cast<int>(dpi), 72 * 10000);
    wanted.lfWeight = font.weight;
    wanted.lfItalic = font.italic;
    wanted.lfCharSet = font.charset;
    wcsncpy(wanted.lfFaceName, face, LF_FACESIZE - 1);
    return CreateFontIndirectW(&wanted);
}

}  // namespace

void chooseFaces(const FormDescription& form, FormFonts fonts, UINT dpi) {
    for (size_t i = 0; i < form.fonts.size(); ++i) {
        fonts.faces[i] = firstInstalledFace(form.fonts[i].faces, form.fonts[i].charset, dpi == 96);
    }
}

void createControls(HWND window, const FormDescription& form) {
    auto instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window, GWLP_HINSTANCE));
    for (const ControlDescription& control : form.controls) {
        CreateWindowExW(0, windowClassOf(control.kind), control.caption, styleOf(control.kind), 0, 0, 0, 0, window,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(control.id)), instance, nullptr);
    }
}

void layoutForm(HWND window, const FormDescription& form, FormFonts fonts, UINT dpi, const RECT* suggested) {
    auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
    RECT frame = suggested ? *suggested
                           : frameForClient({0, 0, twipsToPixels(form.clientWidth, dpi), twipsToPixels(form.clientHeight, dpi)},
                                            style, exStyle, dpi);
    UINT keepPosition = suggested ? 0 : SWP_NOMOVE;
    SetWindowPos(window, nullptr, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
                 keepPosition | SWP_NOZORDER | SWP_NOACTIVATE);

    for (size_t i = 0; i < form.fonts.size(); ++i) {
        HFONT old = fonts.handles[i];
        fonts.handles[i] = createFont(form.fonts[i], fonts.faces[i], dpi);
        for (const ControlDescription& control : form.controls) {
            if (control.font == static_cast<int>(i)) {
                SendDlgItemMessageW(window, control.id, WM_SETFONT, reinterpret_cast<WPARAM>(fonts.handles[i]), TRUE);
            }
        }
        if (old) {
            DeleteObject(old);
        }
    }

    for (const ControlDescription& control : form.controls) {
        const TwipsRect& at = control.bounds;
        MoveWindow(GetDlgItem(window, control.id), twipsToPixels(at.left, dpi), twipsToPixels(at.top, dpi),
                   twipsToPixels(at.width, dpi), twipsToPixels(at.height, dpi), TRUE);
    }
}

void deleteFonts(FormFonts fonts) {
    for (HFONT& font : fonts.handles) {
        if (font) {
            DeleteObject(font);
            font = nullptr;
        }
    }
}
