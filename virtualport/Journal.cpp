#include "Journal.h"

#include <charconv>


namespace {

// Writes `value` with at least `digits` digits in `base`, zero-padded.
char* put(char* at, char* end, uint64_t value, int digits, int base = 10) {
    char buffer[24];
    auto [last, error] = std::to_chars(buffer, buffer + sizeof buffer, value, base);
    for (int pad = digits - static_cast<int>(last - buffer); pad > 0 && at < end; --pad) {
        *at++ = '0';
    }
    for (const char* c = buffer; c < last && at < end; ++c) {
        *at++ = (*c >= 'a' && *c <= 'f') ? static_cast<char>(*c - 'a' + 'A') : *c;
    }
    return at;
}

char* put(char* at, char* end, const char* text) {
    while (*text && at < end) {
        *at++ = *text++;
    }
    return at;
}

}  // namespace

bool appendToJournal(const StatePath& folder, uint64_t sequence, const FILETIME& time, uint16_t address,
                     uint8_t value) {
    SYSTEMTIME utc{};
    FileTimeToSystemTime(&time, &utc);

    char line[96];
    char* end = line + sizeof line;
    char* at = put(line, end, sequence, 1);
    at = put(at, end, " ");
    at = put(at, end, utc.wYear, 4);
    at = put(at, end, "-");
    at = put(at, end, utc.wMonth, 2);
    at = put(at, end, "-");
    at = put(at, end, utc.wDay, 2);
    at = put(at, end, "T");
    at = put(at, end, utc.wHour, 2);
    at = put(at, end, ":");
    at = put(at, end, utc.wMinute, 2);
    at = put(at, end, ":");
    at = put(at, end, utc.wSecond, 2);
    at = put(at, end, ".");
    at = put(at, end, utc.wMilliseconds, 3);
    at = put(at, end, "Z 0x");
    at = put(at, end, address, 4, 16);
    at = put(at, end, " 0x");
    at = put(at, end, value, 2, 16);
    at = put(at, end, "\r\n");

    auto path = pathInFolder(folder, L"journal.txt");
    if (!path) {
        return false;
    }
    HANDLE journal = CreateFileW(path->text, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (journal == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    // One write per line, so a reader never sees half of one.
    BOOL done = WriteFile(journal, line, static_cast<DWORD>(at - line), &written, nullptr);
    CloseHandle(journal);
    return done && written == static_cast<DWORD>(at - line);
}
