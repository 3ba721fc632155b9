#include "KeyFilter.h"

namespace {

// Set in a key message when the key was already down: an auto-repeat.
constexpr LPARAM kAlreadyDown = 1 << 30;

bool isRepeat(const MSG& message) {
    return (message.message == WM_KEYDOWN || message.message == WM_CHAR) && (message.lParam & kAlreadyDown);
}

// Dialog boxes hand every message to this hook before their keys: TRUE drops it.
LRESULT CALLBACK dropRepeats(int code, WPARAM wParam, LPARAM lParam) {
    if (code >= 0 && isRepeat(*reinterpret_cast<const MSG*>(lParam))) {
        return TRUE;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace

bool keyIgnored(HWND form, const MSG& message) {
    bool key = message.message == WM_KEYDOWN || message.message == WM_KEYUP || message.message == WM_CHAR;
    if (!key || (message.hwnd != form && !IsChild(form, message.hwnd))) {
        return false;
    }
    if (IsIconic(form) || !IsWindowVisible(form)) {
        return true;
    }
    return message.message == WM_KEYDOWN && message.wParam == VK_RETURN && isRepeat(message);
}

HeldKeysIgnored::HeldKeysIgnored() : hook_(SetWindowsHookExW(WH_MSGFILTER, dropRepeats, nullptr, GetCurrentThreadId())) {}

HeldKeysIgnored::~HeldKeysIgnored() {
    if (hook_) {
        UnhookWindowsHookEx(hook_);
    }
}
