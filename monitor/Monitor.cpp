// Shows the data register at 0x378 of the virtual port: eight lamps D0 to D7 with their
// connector pins, the byte in hexadecimal and binary, the number of writes and the time
// of the last one, and whether the state was damaged or a write could not be recorded.
// The system tells it when the port's folder changes, so it follows writes from any
// number of programs at once and costs nothing while nobody writes; it never writes the
// port itself.
#include <windows.h>
#include <commctrl.h>

#include <cwchar>
#include <iterator>

#include "CallDeadline.h"
#include "Dpi.h"
#include "MonitorFont.h"
#include "ParallelPort.h"
#include "PortFiles.h"
#include "StateText.h"
#include "TraceView.h"
#include "Vcd.h"

namespace {

// While the folder does not exist yet there is nothing to be told about: look for it.
constexpr DWORD kLookForFolderMs = 50;
// A read of the port's files, however many are held, keeps the window waiting no longer.
constexpr DWORD kReadBoundMs = 250;
// ... but for a journal too long to read through in that time, without a latch.dat to
// start from: read once, as a first write would.
constexpr DWORD kLongJournalBoundMs = 5000;
// While a file or the lock is held nothing may change in the folder when the hold ends:
// the monitor looks again this often, to say so within a second.
constexpr DWORD kWhileHeldMs = 250;
constexpr DWORD kFrameStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// Geometry at 96 DPI; everything is scaled to the window's DPI. The lamps and what they
// show on the left, what went wrong and the Save button on the right, the writes never
// recorded across, and the diagram across the bottom: wide rather than tall, so that the
// window fits a 768-pixel screen at 144 DPI.
constexpr int kClientWidth = 640, kClientHeight = 470;
constexpr int kTraceTop = 252, kTraceHeight = 210, kSaveTop = 150;
enum ControlId { TraceView = 301, SaveTrace };
constexpr int kLampLeft = 30, kLampStep = 43, kLampTop = 38, kLampRadius = 13;
enum TextId { ByteText = 201, WritesText, LastWriteText, DamageText, ProblemText, UnrecordedText };
constexpr struct {
    int id, left, top, width, height;
} kTexts[] = {{ByteText, 16, 104, 328, 20},  {WritesText, 16, 126, 328, 20},   {LastWriteText, 16, 148, 480, 20},
              {DamageText, 376, 8, 248, 76}, {ProblemText, 376, 88, 248, 60}, {UnrecordedText, 16, 180, 608, 68}};

constexpr COLORREF kLampOn = RGB(0, 200, 0);
constexpr COLORREF kLampOff = RGB(64, 64, 64);

struct MonitorState {
    PortLatch latch{kDataRegister, 0, 0, 0, {}};
    bool everRead = false;
    bool held = false;  // latch.dat is held now, or writes noted apart wait to go into it
    UINT dpi = 96;
    HFONT font = nullptr;
} state;

int scaled(int pixelsAt96) { return scaledFrom96(pixelsAt96, state.dpi); }

// The lamp of data line `bit`: D7 on the left, D0 on the right, as the byte is written.
POINT lampCentre(int bit) { return {scaled(kLampLeft + (7 - bit) * kLampStep), scaled(kLampTop)}; }

// Sets a control's text only when it changes, so that polling does not make it flicker.
void setText(HWND window, int id, const wchar_t* text) {
    wchar_t shown[1024];
    GetDlgItemTextW(window, id, shown, static_cast<int>(std::size(shown)));
    if (wcscmp(shown, text) != 0) {
        SetDlgItemTextW(window, id, text);
    }
}

void showTexts(HWND window) {
    const PortLatch& latch = state.latch;
    wchar_t bits[9] = {};
    for (int bit = 7; bit >= 0; --bit) {
        bits[7 - bit] = (latch.value >> bit) & 1 ? L'1' : L'0';
    }
    wchar_t text[160];
    wsprintfW(text, L"Registro de datos 0x%03X:  0x%02X  =  %s", kDataRegister, latch.value, bits);
    SetDlgItemTextW(window, ByteText, text);
    wsprintfW(text, L"Escrituras: %lu", static_cast<unsigned long>(latch.writes));
    SetDlgItemTextW(window, WritesText, text);
    if (latch.writes == 0) {
        SetDlgItemTextW(window, LastWriteText, L"Última escritura (hora local): ninguna");
        return;
    }
    SYSTEMTIME at{};
    localTimeOf(latch.lastWrite, at);
    wsprintfW(text, L"Última escritura (hora local): %02u/%02u/%04u %02u:%02u:%02u,%03u", at.wDay, at.wMonth, at.wYear, at.wHour,
              at.wMinute, at.wSecond, at.wMilliseconds);
    SetDlgItemTextW(window, LastWriteText, text);
}

void poll(HWND window) {
    StateFolder folder = stateFolder();
    PortView view;
    DWORD writeError = 0, noteError = 0;
    NoteInLatch note = NoteInLatch::Already;
    {
        CallDeadline bound(kReadBoundMs);
        readPorts(folder, view, kMonitorLockWaitMs);
    }
    if (view.cutShort) {
        // A journal the call could not read through (a long one without a latch.dat to start
        // from, say) is read once more with a longer bound; the reader keeps what it made of
        // it for the next looks.
        CallDeadline bound(kLongJournalBoundMs);
        readPorts(folder, view, kMonitorLockWaitMs);
    }
    {
        CallDeadline bound(kReadBoundMs);
        writeError = latchWriteError(folder);
        // Where latch.dat cannot take a write, whether unrecorded.dat can.
        noteError = writeError || view.latchError || view.lockBusy ? unrecordedWriteError(folder) : 0;
        // Writes noted apart while latch.dat was out of reach go into it once it can be had:
        // their writers may be gone, and nothing in the folder says when the hold ends. Taking
        // them is idempotent: however often this looks, each is counted once.
        note = !view.noteApart                                     ? NoteInLatch::Already
               : writeError || view.latchError || view.newerLayout ? NoteInLatch::Waiting
                                                                   : recordNoteInLatch(folder);
        if (note == NoteInLatch::Now) {
            readPorts(folder, view, kMonitorLockWaitMs);
        }
    }
    state.held = !view.newerLayout && (writeError || view.latchError || note == NoteInLatch::Waiting ||
                                       view.lockBusy || view.noteBusy);
    MonitorText text;
    describeProblem(view, writeError, noteError, text);
    setText(window, ProblemText, text);
    if (view.beingWritten) {
        return;  // the rest stays as last read, until a read agrees
    }
    describeDamage(view, text);
    setText(window, DamageText, text);
    describeUnrecorded(view, text);
    setText(window, UnrecordedText, text);

    PortLatch latch{kDataRegister, 0, 0, 0, {}};
    if (const PortLatch* found = view.state.find(kDataRegister)) {
        latch = *found;
    }
    if (state.everRead && latch.value == state.latch.value && latch.writes == state.latch.writes) {
        return;
    }
    state.latch = latch;
    state.everRead = true;
    showTexts(window);
    traceViewUpdate(GetDlgItem(window, TraceView), folder);
    InvalidateRect(window, nullptr, FALSE);
}

void layout(HWND window, const RECT* suggested) {
    RECT frame = suggested ? *suggested
                           : frameForClient({0, 0, scaled(kClientWidth), scaled(kClientHeight)}, kFrameStyle, 0, state.dpi);
    if (!suggested) {
        // Top right of the work area, out of the way of the program's own window.
        RECT work{};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        OffsetRect(&frame, work.right - frame.right - scaled(16), work.top - frame.top + scaled(16));
    }
    SetWindowPos(window, nullptr, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);

    HFONT old = state.font;
    state.font = createMonitorFont(state.dpi);
    for (auto text : kTexts) {
        HWND control = GetDlgItem(window, text.id);
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(state.font), TRUE);
        MoveWindow(control, scaled(text.left), scaled(text.top), scaled(text.width), scaled(text.height), TRUE);
    }
    MoveWindow(GetDlgItem(window, TraceView), scaled(8), scaled(kTraceTop), scaled(kClientWidth - 16), scaled(kTraceHeight), TRUE);
    traceViewSetFont(GetDlgItem(window, TraceView), state.font, state.dpi);
    SendMessageW(GetDlgItem(window, SaveTrace), WM_SETFONT, reinterpret_cast<WPARAM>(state.font), TRUE);
    MoveWindow(GetDlgItem(window, SaveTrace), scaled(kClientWidth - 136), scaled(kSaveTop), scaled(120), scaled(26), TRUE);
    if (old) {
        DeleteObject(old);
    }
    InvalidateRect(window, nullptr, TRUE);
}

void paint(HWND window) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    HGDIOBJ oldFont = SelectObject(dc, state.font);
    SetBkMode(dc, TRANSPARENT);
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(BLACK_PEN));
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(DC_BRUSH));
    int radius = scaled(kLampRadius);
    for (int bit = 0; bit < 8; ++bit) {
        POINT centre = lampCentre(bit);
        SetDCBrushColor(dc, (state.latch.value >> bit) & 1 ? kLampOn : kLampOff);
        Ellipse(dc, centre.x - radius, centre.y - radius, centre.x + radius, centre.y + radius);
        wchar_t label[24];
        int length = wsprintfW(label, L"D%d\npatilla\n%d", bit, bit + kFirstDataPin);
        RECT box = {centre.x - scaled(20), centre.y + radius + scaled(3), centre.x + scaled(20), centre.y + scaled(60)};
        DrawTextW(dc, label, length, &box, DT_CENTER | DT_NOPREFIX);
    }
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldFont);
    EndPaint(window, &paint);
}

LRESULT CALLBACK monitorProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_NCCREATE:
            scaleNonClientArea(window);
            break;
        case WM_COMMAND:
            if (LOWORD(wParam) == SaveTrace) {
                saveTraceAs(window);
            }
            return 0;
        case WM_SETFOCUS:
            SetFocus(GetDlgItem(window, TraceView));  // the wheel and + / - go to the diagram
            return 0;
        case WM_PAINT:
            paint(window);
            return 0;
        case WM_DPICHANGED:
            if (lParam) {  // anyone can post it, without the frame it proposes
                state.dpi = HIWORD(wParam);
                layout(window, reinterpret_cast<const RECT*>(lParam));
            }
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        case WM_NCDESTROY:
            DeleteObject(state.font);
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Asks to be told of changes to the files in the port's folder: made, removed, renamed,
// written or resized. None while the folder does not exist.
HANDLE watchFolder() {
    StateFolder folder = stateFolder();
    if (!folder.path) {
        return INVALID_HANDLE_VALUE;
    }
    return FindFirstChangeNotificationW(folder.path.text(), FALSE,
                                        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                            FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
}

// How long until the loop looks again by itself (INFINITE: only when told of a change):
// for the folder while it does not exist, for the end of a hold while one lasts.
DWORD lookEvery(bool watching) { return !watching ? kLookForFolderMs : state.held ? kWhileHeldMs : INFINITE; }

// The message loop, woken by the window's messages and by changes in the folder. Its looks
// keep a clock of their own: a wait that began again with every message would never end
// while messages keep coming (the pointer moving over the window, the diagram's timer while
// it reads a long journal, another program reading the texts).
int run(HWND window) {
    HANDLE change = watchFolder();
    DWORD lookedAt = GetTickCount();
    auto untilLook = [&lookedAt](bool watching) -> DWORD {
        DWORD every = lookEvery(watching), since = GetTickCount() - lookedAt;
        return every == INFINITE ? INFINITE : since >= every ? 0 : every - since;
    };
    for (;;) {
        bool watching = change != INVALID_HANDLE_VALUE;
        DWORD woke = MsgWaitForMultipleObjects(watching ? 1 : 0, &change, FALSE, untilLook(watching), QS_ALLINPUT);
        if (watching && woke == WAIT_OBJECT_0) {
            // Asked again before reading, so that a write during the read is not missed.
            if (!FindNextChangeNotification(change)) {
                FindCloseChangeNotification(change);
                change = INVALID_HANDLE_VALUE;  // the folder went away: look for it again
            }
            poll(window);
            lookedAt = GetTickCount();
        } else if (untilLook(watching) == 0) {
            if (watching) {
                poll(window);  // a hold ends without a word to the folder
            } else if ((change = watchFolder()) != INVALID_HANDLE_VALUE) {
                poll(window);  // the folder came with its first write
            }
            lookedAt = GetTickCount();
        }
        // The messages waiting, but none past the next look: the loop comes back at once for it.
        watching = change != INVALID_HANDLE_VALUE;
        MSG message{};
        while (untilLook(watching) != 0 && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                if (change != INVALID_HANDLE_VALUE) {
                    FindCloseChangeNotification(change);
                }
                return static_cast<int>(message.wParam);
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int showCommand) {
    if (int exitCode = 0; runVcdCommand(commandLine, exitCode)) {
        return exitCode;
    }
    // The manifest asks for Common Controls 6, whose classes Windows XP registers only
    // once comctl32.dll is loaded and initialised.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = monitorProcedure;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = L"VirtualPortMonitor";
    RegisterClassExW(&windowClass);

    HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"Monitor del puerto virtual", kFrameStyle, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 0, 0, nullptr, nullptr, instance, nullptr);
    if (!window) {
        return 1;
    }
    for (auto text : kTexts) {
        CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0, 0, 0, 0, window,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(text.id)), instance, nullptr);
    }
    createTraceView(window, instance, TraceView);
    CreateWindowExW(0, L"BUTTON", L"Guardar traza...", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0,
                    window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(SaveTrace)), instance, nullptr);
    state.dpi = dpiForWindow(window);
    layout(window, nullptr);
    poll(window);  // the latch as it stands now: it outlives the programs that wrote it
    ShowWindow(window, showCommand);
    return run(window);
}
