// Sondarel's window written the least way: the same three controls created once at
// their final place and size for the window's DPI, the same two fonts and faces, the
// same manifest and icon, the dialog keys, the red heading on black and the port
// library bound at the first click. Everything is spelled out in place, with no
// description tables or layout code: the floor for the program's start-up, clicks
// and size.
#include <windows.h>
#include <commctrl.h>

#include "resource.h"

namespace {

HWND onButton, offButton, focusWhileInactive;
void(__stdcall* out32)(short, short);

void writePort(short value) {
    if (!out32) {
        out32 = reinterpret_cast<void(__stdcall*)(short, short)>(
            reinterpret_cast<void (*)()>(GetProcAddress(LoadLibraryW(L"inpout32.dll"), "Out32")));
    }
    if (!out32) {
        PostQuitMessage(1);
        return;
    }
    out32(888, value);
}

LRESULT CALLBACK floorProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            if (LOWORD(wParam) == 101) {
                writePort(1);
            } else if (LOWORD(wParam) == 102) {
                writePort(0);
            } else if (LOWORD(wParam) == IDOK && (GetFocus() == onButton || GetFocus() == offButton)) {
                SendMessageW(GetFocus(), BM_CLICK, 0, 0);
            }
            return 0;
        case WM_CTLCOLORSTATIC:
            SetTextColor(reinterpret_cast<HDC>(wParam), RGB(255, 0, 0));
            SetBkColor(reinterpret_cast<HDC>(wParam), RGB(0, 0, 0));
            return reinterpret_cast<LRESULT>(GetStockObject(BLACK_BRUSH));
        case WM_ACTIVATE:
            if (LOWORD(wParam) == WA_INACTIVE) {
                focusWhileInactive = GetFocus();
            } else if (!HIWORD(wParam)) {
                SetFocus(focusWhileInactive ? focusWhileInactive : onButton);
            }
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    wchar_t folder[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, folder, MAX_PATH);
    while (length > 0 && folder[length - 1] != L'\\') {
        --length;
    }
    folder[length] = L'\0';
    SetDllDirectoryW(folder);

    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = floorProcedure;
    windowClass.hInstance = instance;
    windowClass.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_SONDAREL), IMAGE_ICON,
                                                      GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON),
                                                      LR_SHARED));
    windowClass.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_SONDAREL), IMAGE_ICON,
                                                        GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                                        LR_SHARED));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    windowClass.lpszClassName = L"Floor";
    RegisterClassExW(&windowClass);

    constexpr DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    HWND window = CreateWindowExW(0, L"Floor", L"Sondarel", style, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, nullptr,
                                  nullptr, instance, nullptr);

    // The window's own DPI where the system has one per monitor (Windows 10 1607 on).
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    auto dpiForWindow = reinterpret_cast<UINT(WINAPI*)(HWND)>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetDpiForWindow")));
    auto adjustForDpi = reinterpret_cast<BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT)>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "AdjustWindowRectExForDpi")));
    HDC screen = GetDC(nullptr);
    int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    if (dpiForWindow && dpiForWindow(window)) {
        dpi = static_cast<int>(dpiForWindow(window));
    }

    RECT frame{0, 0, 5100 * dpi / 1440, 1890 * dpi / 1440};
    if (!adjustForDpi || !adjustForDpi(&frame, style, FALSE, 0, static_cast<UINT>(dpi))) {
        AdjustWindowRectEx(&frame, style, FALSE, 0);
    }
    SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    HFONT buttonFont = CreateFontW(-MulDiv(12, dpi, 72), 0, 0, 0, FW_BOLD, TRUE, FALSE, FALSE, ANSI_CHARSET, 0, 0, 0,
                                   0, L"Calibri");
    // The raster face is drawn for 96 DPI only; elsewhere its outline sibling.
    HFONT headingFont = CreateFontW(-MulDiv(975, dpi, 7200), 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, ANSI_CHARSET, 0,
                                    0, 0, 0, dpi == 96 ? L"MS Sans Serif" : L"Microsoft Sans Serif");

    constexpr DWORD button = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
    onButton = CreateWindowExW(0, L"BUTTON", L"ENCENDER", button, 2760 * dpi / 1440, 360 * dpi / 1440,
                               2055 * dpi / 1440, 735 * dpi / 1440, window, reinterpret_cast<HMENU>(101), instance,
                               nullptr);
    offButton = CreateWindowExW(0, L"BUTTON", L"APAGAR", button, 360 * dpi / 1440, 360 * dpi / 1440,
                                2055 * dpi / 1440, 735 * dpi / 1440, window, reinterpret_cast<HMENU>(102), instance,
                                nullptr);
    HWND heading = CreateWindowExW(0, L"STATIC", L"Sondarel", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX,
                                   1320 * dpi / 1440, 1200 * dpi / 1440, 3255 * dpi / 1440, 375 * dpi / 1440, window,
                                   reinterpret_cast<HMENU>(103), instance, nullptr);
    SendMessageW(onButton, WM_SETFONT, reinterpret_cast<WPARAM>(buttonFont), FALSE);
    SendMessageW(offButton, WM_SETFONT, reinterpret_cast<WPARAM>(buttonFont), FALSE);
    SendMessageW(heading, WM_SETFONT, reinterpret_cast<WPARAM>(headingFont), FALSE);

    ShowWindow(window, showCommand);
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (!IsDialogMessageW(window, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    DeleteObject(buttonFont);
    DeleteObject(headingFont);
    return static_cast<int>(message.wParam);
}
