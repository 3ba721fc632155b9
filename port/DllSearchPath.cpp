#include "DllSearchPath.h"

#include <windows.h>

void removeCurrentDirectoryFromDllSearch() {
    // A DLL directory takes the current directory's place in the search order. The
    // program's own folder is searched first anyway, so naming it changes nothing
    // else. (An empty string would do on Windows, but Wine treats it as no setting.)
    // SetDllDirectoryW exists from Windows XP SP1, unlike LoadLibraryExW's search flags.
    wchar_t folder[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, folder, MAX_PATH);
    if (length == 0 || length == MAX_PATH) {
        SetDllDirectoryW(L"");
        return;
    }
    while (length > 0 && folder[length - 1] != L'\\') {
        --length;
    }
    folder[length] = L'\0';
    SetDllDirectoryW(folder);
}
