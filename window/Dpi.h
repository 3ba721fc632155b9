#pragma once

#include <windows.h>

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

// The DPI a window is laid out for: its monitor's where the system tracks DPI per
// monitor, otherwise the one system DPI.
UINT dpiForWindow(HWND window);

// The frame rectangle around a client rectangle, with the frame metrics of `dpi`.
RECT frameForClient(RECT client, DWORD style, DWORD exStyle, UINT dpi);

// Pixels for twips (1440 to the inch) at `dpi`.
inline int twipsToPixels(int twips, UINT dpi) { return twips * static_cast<int>(dpi) / 1440; }
