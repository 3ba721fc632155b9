// Figures for the port channel, clicks, start-up and resource use, each side of a
// ratio measured in alternation, several rounds, in one run:
//   bench.exe FIGURES-FILE
// Expects beside it sondarel.exe, blank.exe and blank_manifest.exe, and the virtual
// port in puerto-virtual\.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Form1.h"
#include "Form1Description.h"
#include "Module1.h"
#include "SwitchCommands.h"

namespace {

std::wstring folder;
FILE* figures = nullptr;

void say(const char* format, auto... values) {
    for (FILE* out : {stdout, figures}) {
        std::fprintf(out, format, values...);
        std::fflush(out);
    }
}

double seconds() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

struct Spread {
    double median, min, max;
};

Spread spread(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples.front(), samples.back()};
}

// Runs both sides in turn, `rounds` times, each giving one sample; prints one row.
void compare(const char* name, const char* unit, int rounds, const std::function<double()>& side,
             const std::function<double()>& reference, const char* goal) {
    std::vector<double> a, b;
    for (int round = 0; round < rounds; ++round) {
        a.push_back(side());
        b.push_back(reference());
    }
    Spread s = spread(a), r = spread(b);
    say("%-34s %10.3f %10.3f %10.3f | %10.3f %10.3f %10.3f | %6.3f  %s (%s)\n", name, s.median, s.min, s.max, r.median,
        r.min, r.max, s.median / r.median, goal, unit);
}

double channelCalls(int calls) {
    double start = seconds();
    for (int i = 0; i < calls; ++i) {
        (void)Module1::Out32(888, static_cast<short>(i & 1));
    }
    return (seconds() - start) / calls * 1e6;
}

double rawCalls(int calls) {
    static auto raw = reinterpret_cast<void(__stdcall*)(short, short)>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"inpout32.dll"), "Out32")));
    double start = seconds();
    for (int i = 0; i < calls; ++i) {
        raw(888, static_cast<short>(i & 1));
    }
    return (seconds() - start) / calls * 1e6;
}

double buttonClicks(HWND form, int clicks) {
    HWND on = GetDlgItem(form, Command1Id), off = GetDlgItem(form, Command2Id);
    double start = seconds();
    for (int i = 0; i < clicks; ++i) {
        SendMessageW(i & 1 ? off : on, BM_CLICK, 0, 0);
    }
    return (seconds() - start) / clicks * 1e6;
}

double commandCalls(int calls) {
    double start = seconds();
    for (int i = 0; i < calls; ++i) {
        (void)(i & 1 ? switchOff() : switchOn());
    }
    return (seconds() - start) / calls * 1e6;
}

struct WindowSearch {
    DWORD process;
    HWND found;
};

BOOL CALLBACK matchProcess(HWND window, LPARAM data) {
    auto& search = *reinterpret_cast<WindowSearch*>(data);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search.process && IsWindowVisible(window)) {
        search.found = window;
        return FALSE;
    }
    return TRUE;
}

HWND windowOf(DWORD process) {
    WindowSearch search{process, nullptr};
    EnumWindows(matchProcess, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

PROCESS_INFORMATION start(const wchar_t* program) {
    std::wstring command = L"\"" + folder + L"\\" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup, &process);
    return process;
}

void close(PROCESS_INFORMATION& process) {
    for (int i = 0; i < 100 && WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT; ++i) {
        if (HWND window = windowOf(process.dwProcessId)) {
            PostMessageW(window, WM_CLOSE, 0, 0);
        }
        WaitForSingleObject(process.hProcess, 100);
    }
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

double startUp(const wchar_t* program) {
    double begin = seconds();
    PROCESS_INFORMATION process = start(program);
    WaitForInputIdle(process.hProcess, 30000);
    double took = (seconds() - begin) * 1e3;
    close(process);
    return took;
}

struct Use {
    DWORD gdi, user;
    SIZE_T privateBytes;
};

Use useOf(HANDLE process) {
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory);
    return {GetGuiResources(process, GR_GDIOBJECTS), GetGuiResources(process, GR_USEROBJECTS), memory.PrivateUsage};
}

void resourceUse(int clicks) {
    PROCESS_INFORMATION process = start(L"sondarel.exe");
    WaitForInputIdle(process.hProcess, 30000);
    HWND form = nullptr;
    for (int i = 0; i < 100 && !form; ++i, Sleep(50)) {
        form = windowOf(process.dwProcessId);
    }
    // One click first, so the port library is loaded before the first figure.
    SendMessageW(GetDlgItem(form, Command2Id), BM_CLICK, 0, 0);
    Use before = useOf(process.hProcess);
    double begin = seconds();
    for (int i = 0; i < clicks; ++i) {
        SendMessageW(GetDlgItem(form, i & 1 ? Command2Id : Command1Id), BM_CLICK, 0, 0);
    }
    double took = seconds() - begin;
    Use after = useOf(process.hProcess);
    close(process);
    say("%-34s %10lu -> %-10lu growth %ld (goal: no growth)\n", "GDI objects, running sondarel.exe", before.gdi,
        after.gdi, static_cast<long>(after.gdi) - static_cast<long>(before.gdi));
    say("%-34s %10lu -> %-10lu growth %ld (goal: no growth)\n", "USER objects, running sondarel.exe", before.user,
        after.user, static_cast<long>(after.user) - static_cast<long>(before.user));
    say("%-34s %10lu -> %-10lu growth %ld KiB\n", "private KiB, running sondarel.exe",
        static_cast<unsigned long>(before.privateBytes / 1024), static_cast<unsigned long>(after.privateBytes / 1024),
        static_cast<long>(after.privateBytes / 1024) - static_cast<long>(before.privateBytes / 1024));
    say("%-34s %10.0f clicks/s across processes (%d clicks)\n", "clicks on the live window", clicks / took, clicks);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    folder = self;
    folder.resize(folder.rfind(L'\\'));
    figures = argc > 1 ? _wfopen(argv[1], L"w") : stdout;
    if (!figures) {
        return 2;
    }
    // This program and those it starts find the virtual port on PATH.
    std::wstring path = folder + L"\\puerto-virtual;";
    wchar_t inherited[32768] = {};
    GetEnvironmentVariableW(L"PATH", inherited, 32768);
    SetEnvironmentVariableW(L"PATH", (path + inherited).c_str());

    say("%-34s %32s | %32s | %6s\n", "", "measured: median min max", "reference: median min max", "ratio");
    (void)Module1::Out32(888, 0);  // bind first: the figure is for the bound entry
    compare("Out32 via channel / raw pointer", "us a call", 9, [] { return channelCalls(2000); },
            [] { return rawCalls(2000); }, "goal <= 1.05");

    HWND form = createForm1(GetModuleHandleW(nullptr));
    ShowWindow(form, SW_SHOWNOACTIVATE);
    compare("BM_CLICK / direct command", "us a click", 9, [form] { return buttonClicks(form, 1000); },
            [] { return commandCalls(1000); }, "goal <= 1.5");
    double perClick = buttonClicks(form, 2000);
    say("%-34s %10.0f clicks/s in process\n", "clicks to port writes", 1e6 / perClick);
    // The same clicks with nothing to paint: what is left is the button's message path.
    ShowWindow(form, SW_HIDE);
    compare("BM_CLICK hidden / direct command", "us a click", 9, [form] { return buttonClicks(form, 1000); },
            [] { return commandCalls(1000); }, "no goal: painting left out");
    DestroyWindow(form);

    compare("start-up to input idle: sondarel/blank", "ms", 9, [] { return startUp(L"sondarel.exe"); },
            [] { return startUp(L"blank.exe"); }, "goal <= 1.10");
    compare("start-up: blank+manifest/blank", "ms", 9, [] { return startUp(L"blank_manifest.exe"); },
            [] { return startUp(L"blank.exe"); }, "what the manifest costs");
    resourceUse(10000);
    fclose(figures);
    return 0;
}
