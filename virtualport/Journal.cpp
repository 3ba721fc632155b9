#include "Journal.h"

#include <charconv>

#include "FileBytes.h"

namespace {

// Writes `value` with at least `digits` digits in `base`, zero-padded, upper case.
char* put(char* at, uint64_t value, int digits, int base = 10) {
    char buffer[24];
    auto [last, error] = std::to_chars(buffer, buffer + sizeof buffer, value, base);
    for (int pad = digits - static_cast<int>(last - buffer); pad > 0; --pad) {
        *at++ = '0';
    }
    for (const char* c = buffer; c < last; ++c) {
        *at++ = (*c >= 'a' && *c <= 'f') ? static_cast<char>(*c - 'a' + 'A') : *c;
    }
    return at;
}

char* put(char* at, const char* text) {
    while (*text) {
        *at++ = *text++;
    }
    return at;
}

// Reads exactly `digits` digits of `base` at `at`, moving past them.
bool take(const char*& at, const char* end, int digits, int base, unsigned& value) {
    if (end - at < digits) {
        return false;
    }
    value = 0;
    for (int i = 0; i < digits; ++i) {
        char c = *at++;
        unsigned digit = c >= '0' && c <= '9'   ? unsigned(c - '0')
                         : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                         : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                                                : 99u;
        if (digit >= static_cast<unsigned>(base)) {
            return false;
        }
        value = value * base + digit;
    }
    return true;
}

bool take(const char*& at, const char* end, const char* text) {
    for (; *text; ++text, ++at) {
        if (at == end || *at != *text) {
            return false;
        }
    }
    return true;
}

}  // namespace

int formatRecord(const JournalRecord& record, char (&line)[kLongestRecordLine]) {
    SYSTEMTIME utc{};
    FileTimeToSystemTime(&record.time, &utc);
    char* at = put(line, record.sequence, 1);
    at = put(at, " ");
    at = put(at, utc.wYear, 4);
    at = put(at, "-");
    at = put(at, utc.wMonth, 2);
    at = put(at, "-");
    at = put(at, utc.wDay, 2);
    at = put(at, "T");
    at = put(at, utc.wHour, 2);
    at = put(at, ":");
    at = put(at, utc.wMinute, 2);
    at = put(at, ":");
    at = put(at, utc.wSecond, 2);
    at = put(at, ".");
    at = put(at, utc.wMilliseconds, 3);
    at = put(at, "Z 0x");
    at = put(at, record.address, 4, 16);
    at = put(at, " 0x");
    at = put(at, record.value, 2, 16);
    at = put(at, "\r\n");
    return static_cast<int>(at - line);
}

bool parseRecord(const char* text, size_t length, JournalRecord& record) {
    const char* at = text;
    const char* end = text + length;
    const char* digits = at;
    while (at < end && *at >= '0' && *at <= '9') {
        ++at;
    }
    auto [last, error] = std::from_chars(digits, at, record.sequence);
    if (digits == at || last != at || error != std::errc{} || record.sequence == 0) {
        return false;
    }
    SYSTEMTIME utc{};
    unsigned year, month, day, hour, minute, second, milliseconds, address, value;
    if (!(take(at, end, " ") && take(at, end, 4, 10, year) && take(at, end, "-") && take(at, end, 2, 10, month) &&
          take(at, end, "-") && take(at, end, 2, 10, day) && take(at, end, "T") && take(at, end, 2, 10, hour) &&
          take(at, end, ":") && take(at, end, 2, 10, minute) && take(at, end, ":") && take(at, end, 2, 10, second) &&
          take(at, end, ".") && take(at, end, 3, 10, milliseconds) && take(at, end, "Z 0x") &&
          take(at, end, 4, 16, address) && take(at, end, " 0x") && take(at, end, 2, 16, value) && at == end)) {
        return false;
    }
    utc.wYear = static_cast<WORD>(year);
    utc.wMonth = static_cast<WORD>(month);
    utc.wDay = static_cast<WORD>(day);
    utc.wHour = static_cast<WORD>(hour);
    utc.wMinute = static_cast<WORD>(minute);
    utc.wSecond = static_cast<WORD>(second);
    utc.wMilliseconds = static_cast<WORD>(milliseconds);
    record.address = static_cast<uint16_t>(address);
    record.value = static_cast<uint8_t>(value);
    return SystemTimeToFileTime(&utc, &record.time) != 0;
}

bool lastRecord(HANDLE journal, uint64_t size, JournalRecord& record) {
    char tail[kLongestRecordLine + 1];
    uint64_t from = size > sizeof tail ? size - sizeof tail : 0;
    DWORD got = 0;
    if (size == 0 || readAt(journal, from, tail, static_cast<DWORD>(size - from), got) != 0 || got != size - from ||
        tail[got - 1] != '\n') {
        return false;
    }
    DWORD end = got - 1;
    if (end > 0 && tail[end - 1] == '\r') {
        --end;
    }
    DWORD start = end;
    while (start > 0 && tail[start - 1] != '\n') {
        --start;
    }
    if (start == 0 && from != 0) {
        return false;  // longer than any record
    }
    return parseRecord(tail + start, end - start, record);
}

bool applyRecord(const JournalRecord& record, PortState& state) {
    PortLatch* latch = state.findOrAdd(record.address);
    if (!latch) {
        return false;
    }
    latch->value = record.value;
    latch->writes += 1;
    latch->lastWrite = record.time;
    state.setSequence(record.sequence);
    return true;
}

Replay replayJournal(HANDLE journal, PortState& state) {
    Replay replay;
    char chunk[4096];
    char line[kLongestRecordLine];
    size_t length = 0;
    bool tooLong = false;
    bool memoryRanOut = false;
    auto endLine = [&] {
        if (length > 0 && line[length - 1] == '\r') {
            --length;
        }
        JournalRecord record{};
        if (!tooLong && parseRecord(line, length, record)) {
            memoryRanOut = !applyRecord(record, state) || memoryRanOut;
            replay.records += 1;
        } else if (length > 0 || tooLong) {
            replay.unreadableLines += 1;
        }
        length = 0;
        tooLong = false;
    };
    uint64_t offset = 0;
    char previous = '\n';
    for (;;) {
        DWORD got = 0;
        replay.error = readAt(journal, offset, chunk, sizeof chunk, got);
        if (replay.error || got == 0) {
            break;
        }
        offset += got;
        for (DWORD i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
                endLine();
            } else if (length < sizeof line) {
                line[length++] = chunk[i];
            } else {
                tooLong = true;
            }
        }
        previous = chunk[got - 1];
    }
    if (previous != '\n') {
        replay.unterminated = true;
        replay.endsInReturn = previous == '\r';
        endLine();  // a record short of its line ending only is still whole
    }
    if (memoryRanOut && !replay.error) {
        replay.error = ERROR_NOT_ENOUGH_MEMORY;
    }
    return replay;
}
