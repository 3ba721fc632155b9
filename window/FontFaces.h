#pragma once

#include <windows.h>

#include <span>

// The first of `faces` that is installed for `charset`, or the first of them when none
// is, so the font mapper still gets the wanted name. Raster faces are drawn for one
// size at 96 DPI and look broken scaled, so they count only when `rasterUsable`.
const wchar_t* firstInstalledFace(std::span<const wchar_t* const> faces, BYTE charset, bool rasterUsable);
