#pragma once

#include <windows.h>

// Keys reach the main window only while the user can see it: none while it is minimised
// or hidden (Wine leaves the focus on a button then, Windows sends it elsewhere), and a
// held Return acts once, as Space does. Clicks other programs send are not keys.
bool keyIgnored(HWND form, const MSG& message);

// While one lives, the thread's dialog boxes (the error box) take no repeat of a key held
// down from before they appeared: only a fresh press answers a box.
class HeldKeysIgnored {
public:
    HeldKeysIgnored();
    ~HeldKeysIgnored();
    HeldKeysIgnored(const HeldKeysIgnored&) = delete;
    HeldKeysIgnored& operator=(const HeldKeysIgnored&) = delete;

private:
    HHOOK hook_;
};
