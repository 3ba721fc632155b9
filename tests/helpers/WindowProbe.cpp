// Reads the live Sondarel window (or its error box) from outside, through the same
// window functions any other program could call, and prints what it finds as JSON:
//   probe form [WAIT_MS]      the main window, its controls, focus and tab order
//   probe box  [WAIT_MS]      the error box: title, text, owner, icon
//   probe monitor [WAIT_MS]   the virtual port's monitor, as for the main window
//   probe clicks N            N clicks (BM_CLICK) alternating ENCENDER and APAGAR, with the
//                             program's GDI and USER object counts before and after
// Exits 1 when the window does not appear within WAIT_MS (default 10000).
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::string quoted(const std::wstring& text) {
    std::string out = "\"";
    for (char c : utf8(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::wstring textOf(HWND window) {
    wchar_t text[4096] = {};
    GetWindowTextW(window, text, 4096);
    return text;
}

std::wstring classOf(HWND window) {
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

std::string number(long long value) { return std::to_string(value); }

std::string rectJson(RECT r) {
    return std::string("[") + number(r.left) + "," + number(r.top) + "," + number(r.right - r.left) + "," + number(r.bottom - r.top) + "]";
}

HWND waitFor(const wchar_t* windowClass, const wchar_t* title, DWORD waitMs) {
    DWORD start = GetTickCount();
    for (;;) {
        HWND found = FindWindowW(windowClass, title);
        if (found && IsWindowVisible(found)) {
            return found;
        }
        if (GetTickCount() - start > waitMs) {
            return nullptr;
        }
        Sleep(50);
    }
}

HWND focusOf(HWND window) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info);
    return info.hwndFocus;
}

// A window that does not answer within a second has no code rather than a hung probe.
long long dialogCode(HWND control) {
    DWORD_PTR code = 0;
    if (!SendMessageTimeoutW(control, WM_GETDLGCODE, 0, 0, SMTO_ABORTIFHUNG, 1000, &code)) {
        return -1;
    }
    return static_cast<long long>(code);
}

void print(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int describeForm(HWND form) {
    RECT client{}, frame{};
    GetClientRect(form, &client);
    GetWindowRect(form, &frame);
    POINT origin{0, 0};
    ClientToScreen(form, &origin);
    HWND focus = focusOf(form);
    DWORD process = 0;
    GetWindowThreadProcessId(form, &process);

    std::string json = std::string("{\"caption\":") + quoted(textOf(form)) + ",\"class\":" + quoted(classOf(form)) +
                       ",\"process\":" + number(process) + ",\"style\":" + number(GetWindowLongW(form, GWL_STYLE)) +
                       ",\"exStyle\":" + number(GetWindowLongW(form, GWL_EXSTYLE)) + ",\"client\":" + rectJson(client) +
                       ",\"clientOrigin\":[" + number(origin.x) + "," + number(origin.y) + "],\"frame\":" + rectJson(frame) +
                       ",\"focus\":" + (focus ? quoted(textOf(focus)) : "null") + ",\"controls\":[";
    bool first = true;
    for (HWND child = GetWindow(form, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        RECT r{};
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&r), 2);
        json += first ? "{" : ",{";
        json += std::string("\"id\":") + number(GetDlgCtrlID(child)) + ",\"class\":" + quoted(classOf(child)) +
                ",\"text\":" + quoted(textOf(child)) + ",\"style\":" + number(GetWindowLongW(child, GWL_STYLE)) +
                ",\"dlgCode\":" + number(dialogCode(child)) + ",\"rect\":" + rectJson(r) + "}";
        first = false;
    }
    json += "],\"tabOrder\":[";
    HWND start = GetNextDlgTabItem(form, nullptr, FALSE);
    HWND item = start;
    for (int i = 0; item && i < 8; ++i) {
        json += i ? "," : "";
        json += quoted(textOf(item));
        item = GetNextDlgTabItem(form, item, FALSE);
        if (item == start) {
            break;
        }
    }
    print(json + "]}\n");
    return 0;
}

int describeBox(HWND box) {
    std::wstring message;
    bool icon = false;
    std::string buttons = "[";
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        LONG style = GetWindowLongW(child, GWL_STYLE);
        std::wstring name = classOf(child);
        if (_wcsicmp(name.c_str(), L"Static") == 0 && (style & SS_TYPEMASK) == SS_ICON) {
            icon = true;
        } else if (_wcsicmp(name.c_str(), L"Static") == 0 && textOf(child).size() > message.size()) {
            message = textOf(child);
        } else if (_wcsicmp(name.c_str(), L"Button") == 0) {
            buttons += buttons.size() > 1 ? "," : "";
            buttons += quoted(textOf(child));
        }
    }
    HWND owner = GetWindow(box, GW_OWNER);
    print(std::string("{\"title\":") + quoted(textOf(box)) + ",\"text\":" + quoted(message) + ",\"icon\":" + (icon ? "true" : "false") +
          ",\"ownerClass\":" + (owner ? quoted(classOf(owner)) : "null") + ",\"buttons\":" + buttons + "]}\n");
    return 0;
}

int clickAlternately(HWND form, long clicks) {
    DWORD processId = 0;
    GetWindowThreadProcessId(form, &processId);
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId);
    DWORD gdiBefore = GetGuiResources(process, GR_GDIOBJECTS), userBefore = GetGuiResources(process, GR_USEROBJECTS);
    HWND on = GetDlgItem(form, 101), off = GetDlgItem(form, 102);
    for (long i = 0; i < clicks; ++i) {
        SendMessageW(i % 2 == 0 ? on : off, BM_CLICK, 0, 0);
    }
    DWORD gdiAfter = GetGuiResources(process, GR_GDIOBJECTS), userAfter = GetGuiResources(process, GR_USEROBJECTS);
    CloseHandle(process);
    print(std::string("{\"clicks\":") + number(clicks) + ",\"gdi\":[" + number(gdiBefore) + "," + number(gdiAfter) +
          "],\"user\":[" + number(userBefore) + "," + number(userAfter) + "]}\n");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        return 2;
    }
    // Read the window in its own pixels: a DPI-unaware reader would be given scaled ones.
    if (auto setAware = reinterpret_cast<BOOL(WINAPI*)()>(
            reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDPIAware")))) {
        setAware();
    }
    bool clicks = wcscmp(argv[1], L"clicks") == 0;
    DWORD waitMs = argc >= 3 && !clicks ? wcstoul(argv[2], nullptr, 10) : 10000;
    bool box = wcscmp(argv[1], L"box") == 0;
    bool monitor = wcscmp(argv[1], L"monitor") == 0;
    HWND window = monitor ? waitFor(L"VirtualPortMonitor", L"Puerto virtual 0x378", waitMs)
                          : waitFor(box ? L"#32770" : L"Form1", L"Sondarel", waitMs);
    if (!window) {
        print("null\n");
        return 1;
    }
    if (clicks) {
        return clickAlternately(window, argc >= 3 ? wcstol(argv[2], nullptr, 10) : 1);
    }
    return box ? describeBox(window) : describeForm(window);
}
