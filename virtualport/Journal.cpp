#include "Journal.h"

#include <charconv>
#include <cstring>

#include "StateFile.h"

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

// The FILETIME of a UTC date and time, checked as SystemTimeToFileTime checks it, by
// arithmetic: a replay converts a million of them.
bool timeOf(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
            unsigned milliseconds, FILETIME& time) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 1601 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap) ||
        hour > 23 || minute > 59 || second > 59 || milliseconds > 999) {
        return false;
    }
    // Days since 1 March of year 0, shifted to 1 January 1601.
    unsigned y = month <= 2 ? year - 1 : year;
    unsigned era = y / 400, yearOfEra = y % 400;
    unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    uint64_t days = uint64_t(era) * 146097 + dayOfEra - 584694;  // 1601-01-01
    uint64_t ticks = (((days * 24 + hour) * 60 + minute) * 60 + second) * 1000 + milliseconds;
    ticks *= 10000;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return true;
}

}  // namespace

int formatRecord(const JournalRecord& record, char (&line)[kLongestRecordLine]) {
    SYSTEMTIME utc{};
    FileTimeToSystemTime(&record.time, &utc);
    // Each field with its least number of digits, its base and what follows it.
    const struct {
        uint64_t value;
        int digits, base;
        const char* after;
    } fields[] = {
        {record.sequence, 1, 10, " "},   {utc.wYear, 4, 10, "-"},   {utc.wMonth, 2, 10, "-"},
        {utc.wDay, 2, 10, "T"},          {utc.wHour, 2, 10, ":"},   {utc.wMinute, 2, 10, ":"},
        {utc.wSecond, 2, 10, "."},       {utc.wMilliseconds, 3, 10, "Z 0x"},
        {record.address, 4, 16, " 0x"},  {record.value, 2, 16, "\r\n"},
    };
    char* at = line;
    for (const auto& field : fields) {
        at = put(put(at, field.value, field.digits, field.base), field.after);
    }
    return static_cast<int>(at - line);
}

bool parseRecord(const char* text, size_t length, JournalRecord& record) {
    if (length > kLongestRecordText) {
        return false;
    }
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
    unsigned year, month, day, hour, minute, second, milliseconds, address, value;
    if (!(take(at, end, " ") && take(at, end, 4, 10, year) && take(at, end, "-") && take(at, end, 2, 10, month) &&
          take(at, end, "-") && take(at, end, 2, 10, day) && take(at, end, "T") && take(at, end, 2, 10, hour) &&
          take(at, end, ":") && take(at, end, 2, 10, minute) && take(at, end, ":") && take(at, end, 2, 10, second) &&
          take(at, end, ".") && take(at, end, 3, 10, milliseconds) && take(at, end, "Z 0x") &&
          take(at, end, 4, 16, address) && take(at, end, " 0x") && take(at, end, 2, 16, value) && at == end)) {
        return false;
    }
    record.address = static_cast<uint16_t>(address);
    record.value = static_cast<uint8_t>(value);
    return timeOf(year, month, day, hour, minute, second, milliseconds, record.time);
}

bool lastRecord(HANDLE journal, uint64_t size, JournalRecord& record) {
    // The longest record with its line ending, and the line end before it.
    char tail[kLongestRecordText + 3];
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

namespace {

// Large reads in one pass: the journal of a long run is read at the disk's speed.
constexpr DWORD kChunk = 256 * 1024;

class LineReader {
public:
    LineReader(LineSink& sink, LineWalk& walk) : sink_(sink), walk_(walk) {}

    // The bytes of one chunk read at `offset`; false once the sink has stopped the walk.
    bool take(const char* bytes, DWORD count, uint64_t offset) {
        const char* at = bytes;
        const char* end = bytes + count;
        while (at < end) {
            auto newline = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
            if (!newline) {
                keep(at, static_cast<size_t>(end - at));
                break;
            }
            auto size = static_cast<size_t>(newline - at);
            bool going;
            if (kept_ == 0 && !tooLong_) {
                going = line(at, size, size > sizeof line_);
            } else {
                keep(at, size);
                going = line(line_, kept_, tooLong_);
            }
            if (!going) {
                walk_.stopped = true;
                return false;
            }
            kept_ = 0;
            tooLong_ = false;
            lineStart_ = offset + static_cast<uint64_t>(newline + 1 - bytes);
            walk_.end = lineStart_;
            at = newline + 1;
        }
        walk_.unterminated = end[-1] != '\n';
        walk_.endsInReturn = end[-1] == '\r';
        return true;
    }

    // Where the bytes ran out: what is left of a line, if anything.
    void finish(uint64_t end) {
        if (kept_ == 0 && !tooLong_) {
            return;
        }
        size_t size = kept_ > 0 && line_[kept_ - 1] == '\r' ? kept_ - 1 : kept_;
        JournalRecord record{};
        if (!tooLong_ && parseRecord(line_, size, record)) {
            // A record short of its line ending only is still whole; the line end a repair
            // adds later reads as an empty line.
            if (!sink_.record(record, lineStart_)) {
                walk_.stopped = true;
                return;
            }
            walk_.records += 1;
            walk_.end = end;
        } else if (size > 0 || tooLong_) {
            walk_.partLine = true;
        }
    }

    void start(uint64_t from) { lineStart_ = walk_.end = from; }

private:
    bool line(const char* text, size_t size, bool longer) {
        if (size > 0 && text[size - 1] == '\r') {
            --size;
        }
        JournalRecord record{};
        if (!longer && parseRecord(text, size, record)) {
            if (!sink_.record(record, lineStart_)) {
                return false;
            }
            walk_.records += 1;
        } else if (size > 0 || longer) {
            walk_.unreadableLines += 1;
            sink_.unreadable(lineStart_);
        }
        return true;
    }

    // Keeps the part of a line that a chunk ends inside, up to a record's length.
    void keep(const char* text, size_t size) {
        size_t room = sizeof line_ - kept_;
        if (size > room) {
            tooLong_ = true;
            size = room;
        }
        memcpy(line_ + kept_, text, size);
        kept_ += size;
    }

    LineSink& sink_;
    LineWalk& walk_;
    char line_[kLongestRecordLine];  // a line cut by the end of a chunk
    size_t kept_ = 0;
    bool tooLong_ = false;
    uint64_t lineStart_ = 0;
};

}  // namespace

LineWalk walkJournal(HANDLE journal, uint64_t from, uint64_t to, LineSink& sink) {
    LineWalk walk;
    LineReader reader(sink, walk);
    reader.start(from);
    if (from >= to) {
        return walk;
    }
    // No more room than the stretch asked for: the diagram reads a block of a few KiB at a time.
    DWORD size = to - from < kChunk ? static_cast<DWORD>(to - from) : kChunk;
    auto chunk = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size));
    if (!chunk) {
        walk.error = ERROR_NOT_ENOUGH_MEMORY;
        return walk;
    }
    uint64_t offset = from;
    while (offset < to) {
        if (!sink.goOn(offset)) {
            walk.stopped = true;
            break;
        }
        DWORD want = to - offset < size ? static_cast<DWORD>(to - offset) : size;
        DWORD got = 0;
        walk.error = readAt(journal, offset, chunk, want, got);
        if (walk.error || got == 0) {
            break;  // at the end of the file, or cut short since it was measured
        }
        if (!reader.take(chunk, got, offset)) {
            break;
        }
        offset += got;
        if (got < want) {
            break;  // the file's end as it is now
        }
    }
    HeapFree(GetProcessHeap(), 0, chunk);
    if (!walk.stopped && !walk.error) {
        reader.finish(offset);
    }
    return walk;
}

namespace {

class ReplaySink final : public LineSink {
public:
    ReplaySink(PortState& state, uint64_t from) : state_(state), from_(from) {}
    bool record(const JournalRecord& record, uint64_t) override {
        memoryRanOut_ = !applyRecord(record, state_) || memoryRanOut_;
        return true;
    }
    // The call's one bound covers replay too: a long journal is left for a later call. The
    // only stop of a replay's walk.
    bool goOn(uint64_t offset) override { return offset == from_ || callTimeLeft() != 0; }
    bool memoryRanOut() const { return memoryRanOut_; }

private:
    PortState& state_;
    uint64_t from_;
    bool memoryRanOut_ = false;
};

}  // namespace

Replay replayJournal(HANDLE journal, PortState& state, uint64_t from) {
    ReplaySink sink(state, from);
    LineWalk walk = walkJournal(journal, from, kJournalEnd, sink);
    Replay replay;
    replay.records = walk.records;
    replay.unreadableLines = walk.unreadableLines + (walk.partLine ? 1 : 0);
    replay.unterminated = walk.unterminated;
    replay.endsInReturn = walk.endsInReturn;
    replay.error = walk.stopped ? ERROR_TIMEOUT : walk.error;
    if (sink.memoryRanOut() && !replay.error) {
        replay.error = ERROR_NOT_ENOUGH_MEMORY;
    }
    return replay;
}
