// Writes or reads a port through the inpout32.dll found beside this program, from a
// process of its own:
//   portctl write ADDRESS VALUE [COUNT]   writes COUNT times (default 1), alternating
//                                         VALUE and 0 when COUNT is more than 1
//   portctl read ADDRESS                  exits with the value read
//   portctl writeback ADDRESS VALUE       writes once and exits with the value then read
//   portctl burst ADDRESS VALUE EVENT     writes VALUE and 0 in turn until the named event
//                                         is set, then exits with the number of writes
// Addresses and values are decimal or 0x hexadecimal.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    *wcsrchr(self, L'\\') = L'\0';
    wcscat(self, L"\\inpout32.dll");
    HMODULE library = LoadLibraryW(self);
    if (!library || argc < 3) {
        return -1;
    }
    auto out32 = reinterpret_cast<void(__stdcall*)(short, short)>(reinterpret_cast<void (*)()>(GetProcAddress(library, "Out32")));
    auto inp32 = reinterpret_cast<short(__stdcall*)(short)>(reinterpret_cast<void (*)()>(GetProcAddress(library, "Inp32")));
    auto address = static_cast<short>(wcstol(argv[2], nullptr, 0));

    if (wcscmp(argv[1], L"read") == 0) {
        return inp32(address);
    }
    if (wcscmp(argv[1], L"writeback") == 0 && argc >= 4) {
        out32(address, static_cast<short>(wcstol(argv[3], nullptr, 0)));
        return inp32(address);
    }
    if (wcscmp(argv[1], L"burst") == 0 && argc >= 5) {
        auto value = static_cast<short>(wcstol(argv[3], nullptr, 0));
        HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, argv[4]);
        if (!stop) {
            return -1;
        }
        int count = 0;
        while (WaitForSingleObject(stop, 0) == WAIT_TIMEOUT) {
            out32(address, count++ % 2 == 0 ? value : 0);
        }
        return count;
    }
    if (wcscmp(argv[1], L"write") == 0 && argc >= 4) {
        auto value = static_cast<short>(wcstol(argv[3], nullptr, 0));
        long count = argc >= 5 ? wcstol(argv[4], nullptr, 0) : 1;
        for (long i = 0; i < count; ++i) {
            out32(address, i % 2 == 0 ? value : 0);
        }
        return 0;
    }
    return -1;
}
