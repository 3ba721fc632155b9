/*
 * Creates and shows the form, then pumps its messages until quit.
 */
#include <windows.h>

#include "DllSearchPath.h"
#include "Form1.h"
#include "KeyFilter.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    removeCurrentDirectoryFromDllSearch();

    HWND form = createForm1(instance);
    if (!form) {
        return 1;
    }
    ShowWindow(form, showCommand);

    MSG message{};
    // Zero means WM_QUIT and -1 an error; both end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Must precede IsDialogMessageW, which would otherwise act on ignored keys.
        if (keyIgnored(form, message)) {
            continue;
        }
        // The dialog manager gives the window Tab, Shift+Tab, Return and Esc.
        if (!IsDialogMessageW(form, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    return static_cast<int>(message.wParam);
}
