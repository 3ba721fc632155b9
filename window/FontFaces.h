#pragma once

#include <windows.h>

#include <span>

// A font like `wanted` in the first of `faces` that the system draws for the wanted
// character set, or in the first of them when it draws none, so the font mapper still
// gets the wanted name. Raster faces are drawn for one size at 96 DPI and look broken
// scaled, so they count only when `rasterUsable`. Each face is tried by making the
// font itself and asking what the mapper gave, so the face found costs nothing more.
HFONT createFontInFirstInstalledFace(LOGFONTW wanted, std::span<const wchar_t* const> faces, bool rasterUsable);
