#include "Dpi.h"

#include "LibraryEntry.h"

namespace {

// Windows 10 version 1607 and later; older systems have a single DPI.
LibraryEntry<UINT __stdcall(HWND)> GetDpiForWindow{L"user32.dll", "GetDpiForWindow"};
LibraryEntry<BOOL __stdcall(RECT*, DWORD, BOOL, DWORD, UINT)> AdjustWindowRectExForDpi{
    L"user32.dll", "AdjustWindowRectExForDpi"};

UINT systemDpi() {
    HDC screen = GetDC(nullptr);
    int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return static_cast<UINT>(dpi);
}

}  // namespace

UINT dpiForWindow(HWND window) {
    if (auto dpi = GetDpiForWindow(window); dpi && *dpi != 0) {
        return *dpi;
    }
    return systemDpi();
}

RECT frameForClient(RECT client, DWORD style, DWORD exStyle, UINT dpi) {
    if (!AdjustWindowRectExForDpi(&client, style, FALSE, exStyle, dpi)) {
        AdjustWindowRectEx(&client, style, FALSE, exStyle);
    }
    return client;
}
