#include "Vcd.h"

#include <new>

#include "FileBytes.h"
#include "JournalIndex.h"
#include "StateText.h"
#include "version.h"

namespace {

constexpr uint16_t kDataRegister = 0x378;
// One printable character each, none of them '#' or '$', which start times and keywords.
constexpr char kCodes[8] = {'!', '%', '&', '(', ')', '*', '+', ','};

char* decimal(char* at, uint64_t value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) {
        *at++ = digits[--n];
    }
    return at;
}

char* append(char* at, const char* text) {
    while (*text) {
        *at++ = *text++;
    }
    return at;
}

// The file being written, through a buffer; the first failure is kept and ends the writing.
class Output {
public:
    explicit Output(HANDLE file) : file_(file) {}
    void put(const char* text) {
        while (*text) {
            put(*text++);
        }
    }
    void put(char c) {
        if (used_ == sizeof buffer_) {
            flush();
        }
        buffer_[used_++] = c;
    }
    void number(uint64_t value) {
        char digits[24];
        *decimal(digits, value) = '\0';
        put(digits);
    }
    void flush() {
        if (!error_ && used_) {
            error_ = writeWhole(file_, written_, buffer_, used_);
            written_ += used_;
        }
        used_ = 0;
    }
    DWORD error() const { return error_; }
    uint64_t at() const { return written_ + used_; }
    // Writes `bytes` again at `offset`, in what was already flushed.
    void rewrite(uint64_t offset, const char* bytes, DWORD length) {
        if (!error_) {
            error_ = writeWhole(file_, offset, bytes, length);
        }
    }

private:
    HANDLE file_;
    char buffer_[1 << 16];
    DWORD used_ = 0;
    uint64_t written_ = 0;
    DWORD error_ = 0;
};

class Trace final : public RecordSink {
public:
    Trace(Output& out, uint64_t total, VcdProgress progress, void* context)
        : out_(out), total_(total), progress_(progress), context_(context) {}

    bool take(const JournalRecord& record, uint64_t lineOffset) override {
        if (record.address != kDataRegister) {
            return true;
        }
        uint64_t time = placing_.place(microsecondsOf(record.time));
        if (records_ == 0) {
            start_ = time;
            header(record.time);
        }
        time -= start_;
        if (time != pendingTime_) {
            flush();
            pendingTime_ = time;
        }
        pendingValue_ = record.value;
        records_ += 1;
        if (records_ % 4096 == 0) {
            if (progress_ && !progress_(context_, lineOffset, total_)) {
                cancelled_ = true;
                return false;
            }
            return out_.error() == 0;
        }
        return true;
    }

    void finish() {
        if (records_) {
            flush();
            out_.put('#');
            out_.number(pendingTime_ + 1000);  // the last state lasts a millisecond at least
            out_.put('\n');
            out_.flush();
            // The counts, known only now, into the room the header kept for them.
            char counts[kCountsRoom];
            char* at = decimal(counts, placing_.writes);
            at = append(at, " writes, ");
            at = decimal(at, placing_.moved);
            at = append(at, " of them placed 1 us after the write before");
            while (at < counts + kCountsRoom) {
                *at++ = ' ';
            }
            out_.rewrite(countsAt_, counts, kCountsRoom);
        }
        out_.flush();
    }

    uint64_t records() const { return records_; }
    uint64_t moved() const { return placing_.moved; }
    bool cancelled() const { return cancelled_; }

private:
    void header(const FILETIME& first) {
        SYSTEMTIME utc{};
        FileTimeToSystemTime(&first, &utc);
        char date[40];
        wsprintfA(date, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute,
                  utc.wSecond, utc.wMilliseconds);
        out_.put("$date ");
        out_.put(date);
        out_.put(" $end\n$version Sondarel " SONDAREL_VERSION_TEXT " monitor $end\n");
        out_.put("$comment data register 0x378 of the virtual port, time 0 is the first write $end\n");
        out_.put("$comment each write at its own time when that is later than the write before, "
                 "else 1 us after the write before $end\n$comment ");
        countsAt_ = out_.at();
        for (int i = 0; i < kCountsRoom; ++i) {
            out_.put(' ');
        }
        out_.put(" $end\n$timescale 1 us $end\n$scope module port_0x378 $end\n");
        for (int bit = 0; bit < 8; ++bit) {
            out_.put("$var wire 1 ");
            out_.put(kCodes[bit]);
            out_.put(" D");
            out_.put(static_cast<char>('0' + bit));
            out_.put(" $end\n");
        }
        out_.put("$upscope $end\n$enddefinitions $end\n");
    }

    void flush() {
        if (!dumped_) {
            out_.put("#0\n$dumpvars\n");
            for (int bit = 0; bit < 8; ++bit) {
                line(bit, pendingValue_);
            }
            out_.put("$end\n");
            dumped_ = true;
        } else if (pendingValue_ != shown_) {
            out_.put('#');
            out_.number(pendingTime_);
            out_.put('\n');
            for (int bit = 0; bit < 8; ++bit) {
                if (((pendingValue_ ^ shown_) >> bit) & 1) {
                    line(bit, pendingValue_);
                }
            }
        }
        shown_ = pendingValue_;
    }

    void line(int bit, uint8_t value) {
        out_.put((value >> bit) & 1 ? '1' : '0');
        out_.put(kCodes[bit]);
        out_.put('\n');
    }

    Output& out_;
    uint64_t total_;
    VcdProgress progress_;
    void* context_;
    uint64_t records_ = 0;
    static constexpr int kCountsRoom = 96;
    uint64_t countsAt_ = 0;
    Placing placing_;
    uint64_t start_ = 0, pendingTime_ = 0;
    uint8_t pendingValue_ = 0, shown_ = 0;
    bool dumped_ = false, cancelled_ = false;
};

// Which file a path is, whatever its spelling (case, slashes, 8.3 names, links).
struct Identity {
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const Identity& other) const {
        return volume == other.volume && high == other.high && low == other.low;
    }
};

bool identityOf(HANDLE file, Identity& identity) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information)) {
        return false;
    }
    identity = {information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
    return true;
}

bool identityOf(const wchar_t* path, Identity& identity) {
    HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool known = identityOf(file, identity);
    CloseHandle(file);
    return known;
}

// Whether `target` (absolute, \\?\ form) lies in the state folder or is one of its files
// under another name (a hard link): latch.dat, a notes file and the journal all live
// there, and a trace must never take their place.
bool inStateFolder(const LongPath& folder, const wchar_t* target) {
    Identity state{};
    if (!identityOf(folder.text(), state)) {
        return false;  // no folder, so no file of it
    }
    size_t length = lstrlenW(target);
    auto* parent = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, (length + 1) * sizeof(wchar_t)));
    if (!parent) {
        return false;
    }
    lstrcpyW(parent, target);
    wchar_t* cut = parent + length;
    while (cut > parent && cut[-1] != L'\\') {
        --cut;
    }
    if (cut > parent && cut - 1 > parent && cut[-2] != L':') {
        --cut;  // the folder, without its last backslash unless it is a drive's root
    }
    *cut = L'\0';
    Identity identity{};
    bool inside = identityOf(parent, identity) && identity == state;
    HeapFree(GetProcessHeap(), 0, parent);

    Identity named{};
    if (inside || !identityOf(target, named)) {
        return inside;
    }
    LongPath pattern = folder.child(L"*");
    WIN32_FIND_DATAW found{};
    HANDLE search = pattern ? FindFirstFileW(pattern.text(), &found) : INVALID_HANDLE_VALUE;
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            continue;
        }
        LongPath file = folder.child(found.cFileName);
        inside = file && identityOf(file.text(), identity) && identity == named;
    } while (!inside && FindNextFileW(search, &found));
    FindClose(search);
    return inside;
}

// `path` with ".~N" added, on the process heap.
wchar_t* neighbour(const wchar_t* path, unsigned n) {
    size_t length = lstrlenW(path);
    auto* text = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, (length + 16) * sizeof(wchar_t)));
    if (text) {
        wsprintfW(text, L"%s.~%u", path, n);
    }
    return text;
}

}  // namespace

VcdResult writeVcd(const StateFolder& folder, const wchar_t* file, VcdProgress progress, void* context) {
    if (!folder.path) {
        return {VcdOutcome::FolderUnusable, folder.error, 0, 0};
    }
    JournalFile journal;
    if (DWORD error = journal.open(folder)) {
        return {error == ERROR_FILE_NOT_FOUND ? VcdOutcome::NoJournal : VcdOutcome::JournalUnreadable, error, 0, 0};
    }
    LongPath target = LongPath::of(file);
    if (!target) {
        return {VcdOutcome::FileNotWritable, ERROR_BAD_PATHNAME, 0, 0};
    }
    Identity journalIdentity{}, named{};
    if (identityOf(journal.handle(), journalIdentity) && identityOf(target.text(), named) && named == journalIdentity) {
        return {VcdOutcome::FileIsJournal, 0, 0, 0};
    }
    if (inStateFolder(folder.path, target.text())) {
        return {VcdOutcome::FileInStateFolder, 0, 0, 0};
    }

    wchar_t* temporary = nullptr;
    HANDLE out = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    for (unsigned n = GetTickCount() % 10000; out == INVALID_HANDLE_VALUE && n < 100000; n += 1) {
        HeapFree(GetProcessHeap(), 0, temporary);
        temporary = neighbour(target.text(), n);
        if (!temporary) {
            return {VcdOutcome::FileNotWritable, ERROR_NOT_ENOUGH_MEMORY, 0, 0};
        }
        out = CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        error = out == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (error && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    if (out == INVALID_HANDLE_VALUE) {
        HeapFree(GetProcessHeap(), 0, temporary);
        return {VcdOutcome::FileNotWritable, error, 0, 0};
    }

    auto* output = static_cast<Output*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Output)));
    VcdResult result{VcdOutcome::Written, 0, 0, 0};
    if (!output) {
        result = {VcdOutcome::FileNotWritable, ERROR_NOT_ENOUGH_MEMORY, 0, 0};
    } else {
        new (output) Output(out);
        Trace trace(*output, journal.size(), progress, context);
        uint64_t end = 0;
        DWORD readError = walkRecords(journal.handle(), 0, journal.size(), trace, end);
        trace.finish();
        result.records = trace.records();
        result.moved = trace.moved();
        if (trace.cancelled()) {
            result.outcome = VcdOutcome::Cancelled;
        } else if (readError) {
            result = {VcdOutcome::JournalUnreadable, readError, 0, 0};
        } else if (output->error()) {
            result = {VcdOutcome::FileNotWritable, output->error(), 0, 0};
        } else if (trace.records() == 0) {
            result.outcome = VcdOutcome::NoRecords;
        }
        HeapFree(GetProcessHeap(), 0, output);
    }
    if (result.outcome == VcdOutcome::Written && !FlushFileBuffers(out)) {
        result = {VcdOutcome::FileNotWritable, GetLastError(), 0, 0};
    }
    CloseHandle(out);
    if (result.outcome == VcdOutcome::Written &&
        !MoveFileExW(temporary, target.text(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        result = {VcdOutcome::FileNotWritable, GetLastError(), 0, 0};
    }
    if (result.outcome != VcdOutcome::Written) {
        DeleteFileW(temporary);
    }
    HeapFree(GetProcessHeap(), 0, temporary);
    return result;
}

void describeVcd(const VcdResult& result, const wchar_t* file, wchar_t (&text)[1024]) {
    wchar_t shown[400];
    lstrcpynW(shown, file, static_cast<int>(sizeof shown / sizeof shown[0]));
    const unsigned long code = result.error;
    switch (result.outcome) {
        case VcdOutcome::Written: {
            text[0] = L'\0';
            if (result.moved) {
                char records[24], moved[24];
                *decimal(records, result.records) = '\0';
                *decimal(moved, result.moved) = '\0';
                wsprintfW(text, L"Traza guardada con %S escrituras; %S de ellas tenían la misma hora que la anterior o "
                                L"una hora anterior a ella, y están colocadas 1 µs después de la anterior.",
                          records, moved);
            }
            return;
        }
        case VcdOutcome::FolderUnusable:
            wsprintfW(text, L"No se puede usar la carpeta del puerto virtual: %s (código %lu). No se ha guardado la traza.",
                      errorReason(code), code);
            return;
        case VcdOutcome::NoJournal:
            wsprintfW(text, L"No hay historial de escrituras (journal.txt) en la carpeta del puerto virtual: "
                            L"no hay nada que guardar en la traza.");
            return;
        case VcdOutcome::NoRecords:
            wsprintfW(text, L"El historial de escrituras (journal.txt) no tiene ninguna escritura del registro 0x378: "
                            L"no hay nada que guardar en la traza.");
            return;
        case VcdOutcome::JournalUnreadable:
            wsprintfW(text, L"No se puede leer el historial de escrituras (journal.txt): %s (código %lu). "
                            L"No se ha guardado la traza.", errorReason(code), code);
            return;
        case VcdOutcome::FileIsJournal:
            wsprintfW(text, L"«%s» es el historial de escrituras del puerto virtual: la traza no se guarda encima de él.",
                      shown);
            return;
        case VcdOutcome::FileInStateFolder:
            wsprintfW(text, L"«%s» está en la carpeta del puerto virtual o es uno de sus archivos: la traza no se guarda "
                            L"allí. Elija otra carpeta.", shown);
            return;
        case VcdOutcome::FileNotWritable:
            // Nothing to say of a file that was not there before.
            wsprintfW(text, L"No se puede escribir la traza en «%s»: %s (código %lu). %s", shown, errorReason(code), code,
                      GetFileAttributesW(file) == INVALID_FILE_ATTRIBUTES ? L"No se ha creado ningún archivo."
                                                                          : L"El archivo no ha cambiado.");
            return;
        case VcdOutcome::Cancelled:
            wsprintfW(text, L"Se ha cancelado la traza: no se ha escrito ningún archivo.");
            return;
    }
}

int vcdExitCode(const VcdResult& result) {
    switch (result.outcome) {
        case VcdOutcome::Written:
            return 0;
        case VcdOutcome::NoJournal:
        case VcdOutcome::NoRecords:
            return 2;
        case VcdOutcome::FolderUnusable:
        case VcdOutcome::JournalUnreadable:
            return 3;
        default:
            return 4;
    }
}
