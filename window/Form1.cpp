#include "Form1.h"

#include <iterator>

#include "BindFailureReport.h"
#include "Dpi.h"
#include "Form1Description.h"
#include "FormLayout.h"
#include "resource.h"

namespace {

// A fixed frame: the controls never move, so sizing or maximising would only show
// more black.
constexpr DWORD kFrameStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

struct Form1State {
    const wchar_t* faces[std::size(kForm1Fonts)] = {};
    HFONT fonts[std::size(kForm1Fonts)] = {};
    HWND focusWhileInactive = nullptr;
    int exitCode = 0;

    FormFonts formFonts() { return {faces, fonts}; }
} state;

void runClick(HWND form, int id) {
    const ControlDescription* control = findControl(kForm1, id);
    if (!control || !control->onClick) {
        return;
    }
    if (auto done = control->onClick(); !done) {
        reportBindFailure(form, done.error());
        state.exitCode = exitCodeFor(done.error());
        DestroyWindow(form);
    }
}

// Return clicks the focused button, whether or not the dialog manager has made it
// the default yet (it does that only after a Tab).
void clickFocusedButton(HWND form) {
    HWND focus = GetFocus();
    if (!focus || GetParent(focus) != form) {
        return;
    }
    const ControlDescription* control = findControl(kForm1, GetDlgCtrlID(focus));
    if (control && control->kind == ControlKind::PushButton) {
        SendMessageW(focus, BM_CLICK, 0, 0);
    }
}

LRESULT colourStatic(HWND control, HDC dc) {
    const ControlDescription* described = findControl(kForm1, GetDlgCtrlID(control));
    if (!described || !described->textColour || !described->backColour) {
        return 0;
    }
    SetTextColor(dc, *described->textColour);
    SetBkColor(dc, *described->backColour);
    SetDCBrushColor(dc, *described->backColour);
    return reinterpret_cast<LRESULT>(GetStockObject(DC_BRUSH));
}

// A top-level window forgets its focused control when it is deactivated; keep it,
// and start on the first control in tab order.
void keepFocus(HWND form, bool activated) {
    if (!activated) {
        state.focusWhileInactive = GetFocus();
        return;
    }
    HWND focus = state.focusWhileInactive;
    SetFocus(focus && IsChild(form, focus) ? focus : GetNextDlgTabItem(form, nullptr, FALSE));
}

// The icon at the size the system uses for it; the shared copy needs no clean-up.
HICON loadIcon(HINSTANCE instance, int widthMetric, int heightMetric) {
    return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_SONDAREL), IMAGE_ICON,
                                         GetSystemMetrics(widthMetric), GetSystemMetrics(heightMetric), LR_SHARED));
}

LRESULT CALLBACK form1Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK) {
                clickFocusedButton(window);
            } else if (HIWORD(wParam) == BN_CLICKED) {
                runClick(window, LOWORD(wParam));
            }
            return 0;
        case WM_CTLCOLORSTATIC:
            if (LRESULT brush = colourStatic(reinterpret_cast<HWND>(lParam), reinterpret_cast<HDC>(wParam))) {
                return brush;
            }
            break;
        case WM_ACTIVATE:
            if (!HIWORD(wParam)) {  // not while minimised
                keepFocus(window, LOWORD(wParam) != WA_INACTIVE);
            }
            return 0;
        case WM_DPICHANGED:
            layoutForm(window, kForm1, state.formFonts(), HIWORD(wParam), reinterpret_cast<const RECT*>(lParam));
            return 0;
        case WM_DESTROY:
            PostQuitMessage(state.exitCode);
            return 0;
        case WM_NCDESTROY:
            deleteFonts(state.formFonts());
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

HWND createForm1(HINSTANCE instance) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = form1Procedure;
    windowClass.hInstance = instance;
    windowClass.hIcon = loadIcon(instance, SM_CXICON, SM_CYICON);
    windowClass.hIconSm = loadIcon(instance, SM_CXSMICON, SM_CYSMICON);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = CreateSolidBrush(kForm1.backColour);
    windowClass.lpszClassName = kForm1.name;
    if (!RegisterClassExW(&windowClass)) {
        return nullptr;
    }

    HWND window = CreateWindowExW(0, kForm1.name, kForm1.caption, kFrameStyle, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0,
                                  nullptr, nullptr, instance, nullptr);
    if (!window) {
        return nullptr;
    }
    UINT dpi = dpiForWindow(window);
    chooseFaces(kForm1, state.formFonts(), dpi);
    createControls(window, kForm1);
    layoutForm(window, kForm1, state.formFonts(), dpi, nullptr);
    return window;
}
