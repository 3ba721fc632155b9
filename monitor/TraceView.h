#pragma once

#include <windows.h>

#include "StateFolder.h"

// The timing diagram of the data register 0x378: D0 to D7 as step traces over time from
// the journal, the newest on the right. It follows the present until the user scrolls
// back; the wheel or + and - widen and narrow the time shown.

HWND createTraceView(HWND parent, HINSTANCE instance, int id);
// The port's state changed: takes in what the journal gained and draws it.
void traceViewUpdate(HWND view, const StateFolder& folder);
// The font and DPI of the monitor, after a change of either.
void traceViewSetFont(HWND view, HFONT font, UINT dpi);
