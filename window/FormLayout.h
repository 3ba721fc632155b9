#pragma once

#include <windows.h>

#include <span>

#include "FormDescription.h"

// The fonts of a form: one face chosen at start and one font handle at the current
// DPI for each of the description's fonts.
struct FormFonts {
    std::span<const wchar_t*> faces;
    std::span<HFONT> handles;
};

// Picks each font's face from what is installed; done once, at start, for the DPI the
// window starts at.
void chooseFaces(const FormDescription& form, FormFonts fonts, UINT dpi);

// Creates the described controls inside `window`, in tab order.
void createControls(HWND window, const FormDescription& form);

// Sizes the window and places its controls for `dpi`, and gives them fonts made for
// it (the old ones are deleted). `suggested` is the frame that WM_DPICHANGED
// proposes; without one the window keeps its position.
void layoutForm(HWND window, const FormDescription& form, FormFonts fonts, UINT dpi, const RECT* suggested);

// Deletes the fonts once the controls that use them are gone.
void deleteFonts(FormFonts fonts);
