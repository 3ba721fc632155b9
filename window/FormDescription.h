#pragma once

#include <windows.h>

#include <optional>
#include <span>

#include "LibraryEntry.h"

// A window described as data, in twips (1440 to the inch); FormLayout turns it into
// pixels at the window's DPI.

enum class ControlKind { PushButton, StaticText };

struct TwipsRect {
    int left, top, width, height;
};

struct FontDescription {
    std::span<const wchar_t* const> faces;  // the wanted face first, then stand-ins
    int size;                               // ten-thousandths of a point
    int weight;
    bool italic;
    BYTE charset;
};

using ClickCommand = EntryCall<void> (*)();

struct ControlDescription {
    const wchar_t* name;
    ControlKind kind;
    int id;
    const wchar_t* caption;
    TwipsRect bounds;
    int font;  // index into FormDescription::fonts
    std::optional<COLORREF> textColour;
    std::optional<COLORREF> backColour;
    ClickCommand onClick;
};

struct FormDescription {
    const wchar_t* name;
    const wchar_t* caption;
    int clientWidth, clientHeight;  // twips
    COLORREF backColour;
    std::span<const FontDescription> fonts;
    std::span<const ControlDescription> controls;  // in tab order, which is also creation order
};

inline const ControlDescription* findControl(const FormDescription& form, int id) {
    for (const ControlDescription& control : form.controls) {
        if (control.id == id) {
            return &control;
        }
    }
    return nullptr;
}
