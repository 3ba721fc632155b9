#pragma once

#include <windows.h>

#include <span>

#include "FormDescription.h"

// The font handles of a form, one for each of its description's fonts, made for the
// window's current DPI.
using FormFonts = std::span<HFONT>;

// The window's frame for the described client area at `dpi`, at the origin.
RECT frameFor(const FormDescription& form, DWORD style, DWORD exStyle, UINT dpi);

// Makes the form's fonts for `dpi`, each in the first face that suits that DPI.
void createFonts(const FormDescription& form, FormFonts fonts, UINT dpi);

// Creates the described controls inside `window` in tab order, each at its place
// and size for `dpi` and with its font.
void createControls(HWND window, const FormDescription& form, FormFonts fonts, UINT dpi);

// Lays the form out again for a new DPI in the frame that WM_DPICHANGED proposes:
// new fonts (faces chosen again: a raster face suits one DPI only), places and
// sizes. The old fonts are deleted.
void relayoutForm(HWND window, const FormDescription& form, FormFonts fonts, UINT dpi, const RECT& suggested);

// Deletes the fonts once the controls that use them are gone.
void deleteFonts(FormFonts fonts);
