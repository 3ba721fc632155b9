// Figures for the port channel, clicks, start-up, size and resource use, each against
// a yardstick, with a goal per row and whether it was met:
//   bench.exe FIGURES-FILE SIZE-GOAL-BYTES      (the figures are added to the file)
// A ratio is the median of each round's own ratio, the two sides taking turns to go
// first, so drift on a busy machine cancels, printed with its spread: a bootstrap 95 %
// interval of that median. A ratio row is "at the floor" when the interval holds its
// level (1.00 against the floor), "worse" only when the whole interval is past the goal,
// "met" when it lies within the goal, else "undecided". Expects beside it sondarel.exe, floor.exe
// (the same window written the least way) and blank.exe, the virtual port in
// puerto-virtual\ for the programs it starts, and in null-port\ the port library its
// own process uses.
#include <windows.h>
#include <commctrl.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "Form1.h"
#include "Form1Description.h"
#include "Module1.h"
#include "SwitchCommands.h"
#include "VirtualPortRows.h"

namespace {

std::wstring folder;
FILE* figures = nullptr;

void say(const char* format, auto... values) {
    for (FILE* out : {stdout, figures}) {
        std::fprintf(out, format, values...);
        std::fflush(out);
    }
}

// Every row ends in its goal and whether it was met.
void verdict(bool met, const char* goal) {
    say("  %s: %s\n", goal, met ? "met" : "missed");
}

// A figure this system does not give: said so, rather than a pass.
void notMeasurable(const char* name, const char* why) {
    say("%-44s cannot be measured on this system: %s\n", name, why);
}

double seconds() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    size_t middle = samples.size() / 2;
    return samples.size() % 2 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

struct Round {
    double side, reference;
};

struct Spread {
    double median, low, high;
};

// The median and a bootstrap 95 % interval of it: 2000 resamples with replacement, drawn
// from a fixed seed so that the same samples always give the same interval.
Spread bootstrapMedian(const std::vector<double>& samples) {
    unsigned state = 2463534242u;
    auto draw = [&state, &samples] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return samples[state % samples.size()];
    };
    std::vector<double> medians, resample(samples.size());
    for (int i = 0; i < 2000; ++i) {
        std::generate(resample.begin(), resample.end(), draw);
        medians.push_back(median(resample));
    }
    std::sort(medians.begin(), medians.end());
    return {median(samples), medians[medians.size() * 25 / 1000], medians[medians.size() * 975 / 1000 - 1]};
}

// Prints one ratio row from rounds of paired samples; returns the ratio and its spread.
Spread ratioRow(const char* name, const char* unit, const std::vector<Round>& rounds) {
    std::vector<double> sides, references, ratios;
    for (const Round& round : rounds) {
        sides.push_back(round.side);
        references.push_back(round.reference);
        ratios.push_back(round.side / round.reference);
    }
    Spread ratio = bootstrapMedian(ratios);
    say("%-44s %9.3f | %9.3f %-11s | %6.3f [%5.3f..%5.3f] (%zu rounds)", name, median(sides), median(references), unit,
        ratio.median, ratio.low, ratio.high, rounds.size());
    return ratio;
}

// The verdict on a ratio whose goal is `goal` or less (atMost) or more, against `level`,
// where it would be were it no different from its yardstick.
void ratioVerdict(const Spread& ratio, bool atMost, double goal, double level, const char* atLevel) {
    bool past = atMost ? ratio.low > goal : ratio.high < goal;
    bool within = atMost ? ratio.high <= goal : ratio.low >= goal;
    bool holdsLevel = ratio.low <= level && level <= ratio.high;
    char text[64];
    std::snprintf(text, sizeof text, "goal %s %.2f", atMost ? "<=" : ">=", goal);
    say("  %s: %s\n", text, past ? "worse" : holdsLevel ? atLevel : within ? "met" : "undecided");
}

// Both sides in turn, `count` rounds, the first to go alternating.
std::vector<Round> alternate(int count, const std::function<double()>& side, const std::function<double()>& reference) {
    std::vector<Round> rounds;
    for (int i = 0; i < count; ++i) {
        Round round{};
        if (i % 2 == 0) {
            round.side = side();
            round.reference = reference();
        } else {
            round.reference = reference();
            round.side = side();
        }
        rounds.push_back(round);
    }
    return rounds;
}

void ratioAtMost(const char* name, const char* unit, const std::vector<Round>& rounds, double goal) {
    ratioVerdict(ratioRow(name, unit, rounds), true, goal, 1.00, "at the floor");
}

void ratioAtLeast(const char* name, const char* unit, const std::vector<Round>& rounds, double goal) {
    ratioVerdict(ratioRow(name, unit, rounds), false, goal, 1.00, "at the floor");
}

// ---- In this process: the channel and the program's own window ----

double channelCalls(int calls) {
    double start = seconds();
    for (int i = 0; i < calls; ++i) {
        (void)Module1::Out32(888, static_cast<short>(i & 1));
    }
    return (seconds() - start) / calls * 1e9;
}

double rawCalls(int calls) {
    static auto raw = reinterpret_cast<void(__stdcall*)(short, short)>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"inpout32.dll"), "Out32")));
    double start = seconds();
    for (int i = 0; i < calls; ++i) {
        raw(888, static_cast<short>(i & 1));
    }
    return (seconds() - start) / calls * 1e9;
}

double buttonClicks(HWND form, int clicks) {
    HWND on = GetDlgItem(form, Command1Id), off = GetDlgItem(form, Command2Id);
    double start = seconds();
    for (int i = 0; i < clicks; ++i) {
        SendMessageW(i & 1 ? off : on, BM_CLICK, 0, 0);
    }
    return (seconds() - start) / clicks * 1e6;
}

// GDI objects of this process. Where the system's counter gives nothing (Wine), every
// handle value is asked for its type: Wine takes a handle's low word alone as its slot.
DWORD gdiObjectsHere() {
    if (DWORD counted = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS)) {
        return counted;
    }
    DWORD live = 0;
    for (UINT_PTR slot = 1; slot <= 0xFFFF; ++slot) {
        live += GetObjectType(reinterpret_cast<HGDIOBJ>(slot)) != 0;
    }
    return live;
}

// The least window with the same two buttons, whose clicks run the same commands:
// the yardstick for the program's own click path in this process.
LRESULT CALLBACK plainProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && LOWORD(wParam) == Command1Id) {
        (void)switchOn();
        return 0;
    }
    if (message == WM_COMMAND && LOWORD(wParam) == Command2Id) {
        (void)switchOff();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND createPlainButtons(HFONT font) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = plainProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    windowClass.lpszClassName = L"PlainButtons";
    RegisterClassExW(&windowClass);
    HWND window = CreateWindowExW(0, L"PlainButtons", L"Plain", WS_OVERLAPPED | WS_CAPTION, 400, 0, 360, 160, nullptr,
                                  nullptr, windowClass.hInstance, nullptr);
    for (auto [id, caption, left] : {std::tuple{Command1Id, L"ENCENDER", 184}, std::tuple{Command2Id, L"APAGAR", 24}}) {
        HWND button = CreateWindowExW(0, L"BUTTON", caption, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, left,
                                      24, 137, 49, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                      windowClass.hInstance, nullptr);
        SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    return window;
}

void inProcessRows() {
    // Loaded first, the null port is the inpout32.dll the channel binds by name here.
    if (!LoadLibraryW((folder + L"\\null-port\\inpout32.dll").c_str())) {
        say("%-44s the null port library did not load", "in this process");
        verdict(false, "goal: the null port loads");
        return;
    }
    (void)Module1::Out32(888, 0);  // bind first: the figure is for the bound entry
    ratioAtMost("Out32 via channel / raw pointer", "ns a call",
                alternate(9, [] { return channelCalls(200000); }, [] { return rawCalls(200000); }), 1.05);

    HWND form = createForm1(GetModuleHandleW(nullptr));
    HFONT font = reinterpret_cast<HFONT>(SendDlgItemMessageW(form, Command1Id, WM_GETFONT, 0, 0));
    HWND plain = createPlainButtons(font);
    for (HWND window : {form, plain}) {
        ShowWindow(window, SW_SHOWNOACTIVATE);
        UpdateWindow(window);
    }
    ratioAtMost("BM_CLICK: program's window / plain", "us a click",
                alternate(
                    9, [form] { return buttonClicks(form, 1000); }, [plain] { return buttonClicks(plain, 1000); }),
                1.05);
    DestroyWindow(plain);

    DWORD before = gdiObjectsHere();
    buttonClicks(form, 10000);
    DWORD after = gdiObjectsHere();
    say("%-44s %9lu -> %-9lu growth %ld over 10000 clicks", "GDI objects, program's window here", before, after,
        static_cast<long>(after) - static_cast<long>(before));
    verdict(before > 0 && after <= before, "goal: a real count, no growth");
    DestroyWindow(form);
}

// ---- Other processes: start-up, clicks, resource use ----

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

HWND waitForWindow(const PROCESS_INFORMATION& process) {
    WaitForInputIdle(process.hProcess, 30000);
    HWND window = nullptr;
    for (int i = 0; i < 200 && !(window = windowOf(process.dwProcessId)); ++i) {
        Sleep(50);
    }
    return window;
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

void startUpRows() {
    // Each round starts all three, every other round in the reverse order, so that of
    // any two each goes first in turn.
    const wchar_t* programs[] = {L"sondarel.exe", L"floor.exe", L"blank.exe"};
    std::vector<Round> againstFloor, againstBlank, floorAgainstBlank;
    for (int round = 0; round < 21; ++round) {
        double took[3];
        for (int turn = 0; turn < 3; ++turn) {
            int which = round % 2 == 0 ? turn : 2 - turn;
            took[which] = startUp(programs[which]);
        }
        againstFloor.push_back({took[0], took[1]});
        againstBlank.push_back({took[0], took[2]});
        floorAgainstBlank.push_back({took[1], took[2]});
    }
    ratioAtMost("start-up to input idle: sondarel/floor", "ms", againstFloor, 1.00);
    // The floor makes three themed controls and two fonts, a blank window none: a floor
    // that starts no slower than a blank window would measure nothing.
    Spread floorCost = ratioRow("start-up: floor/blank", "ms", floorAgainstBlank);
    ratioVerdict(floorCost, false, 1.00, 1.00, "as blank");
    // The program, like the floor, may cost over a blank window only what the window does.
    ratioVerdict(ratioRow("start-up: sondarel/blank", "ms", againstBlank), true, floorCost.median, floorCost.median,
                 "as the floor");
}

std::string describeChildren(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    std::string text = std::to_string(client.right) + "x" + std::to_string(client.bottom);
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t name[64] = {}, caption[64] = {};
        GetClassNameW(child, name, 64);
        GetWindowTextW(child, caption, 64);
        RECT r{};
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
        char line[256];
        std::snprintf(line, sizeof line, " %ls '%ls' %ld,%ld,%ld,%ld style %lx id %d", name, caption, r.left, r.top,
                      r.right - r.left, r.bottom - r.top, static_cast<unsigned long>(GetWindowLongW(child, GWL_STYLE)),
                      GetDlgCtrlID(child));
        text += line;
    }
    return text;
}

// The private memory a Wine process has written to, as Linux counts it: Wine's own
// figures for another process read 0. Clean pages are left out: the system drops and
// reloads them at will. Found by the program's command line; 0 off Wine.
unsigned long linuxPrivateKiB(const wchar_t* program) {
    std::wstring windowsPath = folder + L"\\" + program, unixPath = windowsPath.substr(2);
    std::replace(unixPath.begin(), unixPath.end(), L'\\', L'/');
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(L"Z:\\proc\\*", &found);
    if (search == INVALID_HANDLE_VALUE) {
        return 0;
    }
    unsigned long kib = 0;
    do {
        if (found.cFileName[0] < L'0' || found.cFileName[0] > L'9') {
            continue;
        }
        auto read = [&](const wchar_t* file) {
            std::string text;
            HANDLE handle = CreateFileW((std::wstring(L"Z:\\proc\\") + found.cFileName + L"\\" + file).c_str(),
                                        GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                        nullptr);
            if (handle == INVALID_HANDLE_VALUE) {
                return text;
            }
            char buffer[4096];
            DWORD got = 0;
            while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
                text.append(buffer, got);
            }
            CloseHandle(handle);
            return text;
        };
        std::string command = read(L"cmdline");
        command.resize(strnlen(command.c_str(), command.size()));
        char wanted[2][MAX_PATH * 3];
        WideCharToMultiByte(CP_UTF8, 0, windowsPath.c_str(), -1, wanted[0], sizeof wanted[0], nullptr, nullptr);
        WideCharToMultiByte(CP_UTF8, 0, unixPath.c_str(), -1, wanted[1], sizeof wanted[1], nullptr, nullptr);
        while (!command.empty() && command.back() == ' ') {
            command.pop_back();
        }
        if (_stricmp(command.c_str(), wanted[0]) != 0 && command != wanted[1]) {
            continue;
        }
        std::string rollup = read(L"smaps_rollup");
        if (const char* at = std::strstr(rollup.c_str(), "Private_Dirty:")) {
            kib = std::strtoul(at + std::strlen("Private_Dirty:"), nullptr, 10);
        }
        break;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return kib;
}

struct Use {
    DWORD gdi, user;
    SIZE_T privateBytes;
    unsigned long linuxKiB;
};

Use useOf(HANDLE process, const wchar_t* program) {
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory);
    return {GetGuiResources(process, GR_GDIOBJECTS), GetGuiResources(process, GR_USEROBJECTS), memory.PrivateUsage,
            linuxPrivateKiB(program)};
}

double clicksPerSecond(HWND window, int clicks) {
    HWND on = GetDlgItem(window, 101), off = GetDlgItem(window, 102);
    double begin = seconds();
    for (int i = 0; i < clicks; ++i) {
        SendMessageW(i & 1 ? off : on, BM_CLICK, 0, 0);
    }
    return clicks / (seconds() - begin);
}

void growthRow(const char* name, unsigned long before, unsigned long after, const char* unit, int clicks,
               unsigned long allowed, const char* goal) {
    say("%-44s %9lu -> %-9lu growth %ld %s over %d clicks", name, before, after,
        static_cast<long>(after) - static_cast<long>(before), unit, clicks);
    verdict(after <= before + allowed, goal);
}

void liveWindowRows() {
    PROCESS_INFORMATION program = start(L"sondarel.exe"), floor = start(L"floor.exe");
    HWND programWindow = waitForWindow(program), floorWindow = waitForWindow(floor);
    if (!programWindow || !floorWindow) {
        say("%-44s a window did not open", "clicks on the live window");
        verdict(false, "goal: both windows open");
        close(program);
        close(floor);
        return;
    }
    std::string programLooks = describeChildren(programWindow), floorLooks = describeChildren(floorWindow);
    bool same = programLooks == floorLooks;
    say("%-44s %s", "floor makes the program's window", same ? "the same" : programLooks.c_str());
    if (!same) {
        say("\n%-44s %s", "  but the floor's is", floorLooks.c_str());
    }
    verdict(same, "goal: same client size, control classes, captions, places, styles, ids");

    // One click each first, so the port library is loaded before the first figure.
    clicksPerSecond(programWindow, 2);
    clicksPerSecond(floorWindow, 2);
    Use before = useOf(program.hProcess, L"sondarel.exe"), floorBefore = useOf(floor.hProcess, L"floor.exe");
    constexpr int rounds = 10, clicks = 1000;
    ratioAtLeast("clicks from another process: sondarel/floor", "clicks/s",
                 alternate(rounds, [&] { return clicksPerSecond(programWindow, clicks); },
                           [&] { return clicksPerSecond(floorWindow, clicks); }),
                 0.95);
    Use after = useOf(program.hProcess, L"sondarel.exe"), floorAfter = useOf(floor.hProcess, L"floor.exe");
    close(program);
    close(floor);

    constexpr int total = rounds * clicks;
    if (before.gdi == 0) {
        notMeasurable("GDI objects, running sondarel.exe", "GetGuiResources reads 0 (see: GDI objects here)");
    } else {
        growthRow("GDI objects, running sondarel.exe", before.gdi, after.gdi, "", total, 0, "goal: no growth");
    }
    if (before.user == 0) {
        notMeasurable("USER objects, running sondarel.exe", "GetGuiResources reads 0 (see: private dirty KiB, Linux)");
    } else {
        growthRow("USER objects, running sondarel.exe", before.user, after.user, "", total, 0, "goal: no growth");
    }
    if (before.privateBytes == 0) {
        notMeasurable("private KiB, running sondarel.exe", "PrivateUsage reads 0 (see: private dirty KiB, Linux)");
    } else {
        SIZE_T floorGrowth = floorAfter.privateBytes > floorBefore.privateBytes
                                 ? (floorAfter.privateBytes - floorBefore.privateBytes) / 1024
                                 : 0;
        growthRow("private KiB, running sondarel.exe", static_cast<unsigned long>(before.privateBytes / 1024),
                  static_cast<unsigned long>(after.privateBytes / 1024), "KiB", total,
                  static_cast<unsigned long>(floorGrowth) + 64,
                  "goal: growth <= floor's + 64 KiB");
    }
    if (before.linuxKiB == 0) {
        notMeasurable("private dirty KiB (Linux), sondarel.exe", "no Wine process to read from Linux");
    } else {
        long growth = static_cast<long>(after.linuxKiB) - static_cast<long>(before.linuxKiB);
        long floorGrowth = static_cast<long>(floorAfter.linuxKiB) - static_cast<long>(floorBefore.linuxKiB);
        say("%-44s %9lu -> %-9lu growth %ld KiB (floor.exe %ld KiB) over %d clicks",
            "private dirty KiB (Linux), sondarel.exe", before.linuxKiB, after.linuxKiB, growth, floorGrowth, total);
        verdict(growth <= std::max(floorGrowth, 0L) + 64, "goal: growth <= floor's + 64 KiB");
    }
}

// ---- The files ----

unsigned long sizeOf(const wchar_t* program) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExW((folder + L"\\" + program).c_str(), GetFileExInfoStandard, &data);
    return data.nFileSizeLow;
}

void sizeRow(unsigned long goal) {
    unsigned long program = sizeOf(L"sondarel.exe"), floor = sizeOf(L"floor.exe"), blank = sizeOf(L"blank.exe");
    say("%-44s %9lu bytes | floor %lu (x%.2f), blank %lu (x%.2f)", "size of sondarel.exe, stripped", program, floor,
        static_cast<double>(program) / floor, blank, static_cast<double>(program) / blank);
    char text[64];
    std::snprintf(text, sizeof text, "goal <= %lu bytes", goal);
    verdict(program <= goal, text);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    folder = self;
    folder.resize(folder.rfind(L'\\'));
    figures = argc > 1 ? _wfopen(argv[1], L"a") : stdout;
    if (!figures) {
        return 2;
    }
    unsigned long sizeGoal = argc > 2 ? wcstoul(argv[2], nullptr, 10) : 0;
    // This program and those it starts find the virtual port on PATH.
    std::wstring path = folder + L"\\puerto-virtual;";
    wchar_t inherited[32768] = {};
    GetEnvironmentVariableW(L"PATH", inherited, 32768);
    SetEnvironmentVariableW(L"PATH", (path + inherited).c_str());
    // The program's window here, with the controls the program loads.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);

    say("%-44s %9s | %9s %-11s | %s\n", "", "measured", "yardstick", "(medians)", "ratio: median [95% interval]");
    inProcessRows();
    startUpRows();
    liveWindowRows();
    sizeRow(sizeGoal);
    virtualPortRows(folder, [](const char* line) { say("%s", line); });
    fclose(figures);
    return 0;
}
