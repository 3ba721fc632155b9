#include "PortStore.h"

#include "FileBytes.h"
#include "Journal.h"

namespace {

// Locks a byte far past the end of latch.dat: Windows locks are mandatory, and a lock on
// the data itself would make plain reads of it fail.
constexpr DWORD kLockOffsetHigh = 1;

HANDLE openFile(const LongPath& path, bool write) {
    return CreateFileW(path.text(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, write ? OPEN_ALWAYS : OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// An open file, unlocked and closed with the object.
class File {
public:
    explicit File(HANDLE handle) : handle_(handle) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (locked_) {
            OVERLAPPED at{};
            at.OffsetHigh = kLockOffsetHigh;
            UnlockFileEx(handle_, 0, 1, 0, &at);
        }
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    bool lock(bool exclusive) {
        OVERLAPPED at{};
        at.OffsetHigh = kLockOffsetHigh;
        locked_ = LockFileEx(handle_, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, 1, 0, &at) != 0;
        return locked_;
    }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE handle() const { return handle_; }

private:
    HANDLE handle_;
    bool locked_ = false;
};

bool notFound(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Brings `state`, read from latch.dat as `condition`, into agreement with the journal of
// `size` bytes, and returns what it found wrong. Whatever survives is kept: the journal's
// records when it has any, else a whole latch.dat.
uint32_t reconcile(PortState& state, LatchCondition condition, HANDLE journal, uint64_t size, Replay& replay) {
    JournalRecord last{};
    if (condition == LatchCondition::Whole && state.journalBytes() == size) {
        const PortLatch* latch = nullptr;
        if (size == 0 || (lastRecord(journal, size, last) && last.sequence == state.sequence() &&
                          (latch = state.find(last.address)) && latch->value == last.value)) {
            return 0;
        }
    }
    PortState replayed;
    replay = size ? replayJournal(journal, replayed) : Replay{};
    if (replay.error) {
        return 0;
    }
    uint32_t found = (replay.unterminated ? JournalUnterminated : 0) | (replay.unreadableLines ? JournalUnreadable : 0);
    if (replay.records == 0) {
        if (condition == LatchCondition::Whole) {
            found |= state.sequence() ? JournalWithoutRecords : 0;
        } else {
            found |= condition == LatchCondition::Damaged ? LatchDamaged : 0;
            state.clear();
        }
    } else {
        found |= condition == LatchCondition::Missing   ? LatchMissing
                 : condition == LatchCondition::Damaged ? LatchDamaged
                 : state.sameLatches(replayed)          ? 0
                                                        : LatchDisagreed;
        if (condition != LatchCondition::Whole) {
            state.clear();
        }
        state.takeLatches(replayed);
    }
    state.setJournalBytes(size);
    return found;
}

FILETIME nowToTheMillisecond() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks{{now.dwLowDateTime, now.dwHighDateTime}};
    ticks.QuadPart -= ticks.QuadPart % 10000;
    return {ticks.LowPart, ticks.HighPart};
}

WriteOutcome notRecorded(PortState& state, HANDLE latchFile, FailedFile file, DWORD error, uint16_t address,
                         uint8_t value) {
    StateNotes& notes = state.notes();
    notes.failedAfter = state.sequence();
    notes.failedError = error;
    notes.failedAddress = address;
    notes.failedValue = value;
    notes.failedFile = file;
    state.write(latchFile);  // if even this fails, the next reader finds latch.dat damaged
    return {false, error};
}

}  // namespace

WriteOutcome recordWrite(const StateFolder& folder, uint16_t address, uint8_t value) {
    if (!folder.path) {
        return {false, folder.error};
    }
    LongPath latchPath = folder.path.child(L"latch.dat");
    LongPath journalPath = folder.path.child(L"journal.txt");
    if (!latchPath || !journalPath) {
        return {false, ERROR_FILENAME_EXCED_RANGE};
    }
    HANDLE opened = openFile(latchPath, true);
    // The folder is made on the first write, not looked for on every call.
    if (opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND && makeFolder(folder.path)) {
        opened = openFile(latchPath, true);
    }
    File latchFile(opened);
    if (!latchFile || !latchFile.lock(true)) {
        return {false, GetLastError()};
    }
    PortState state;
    LatchCondition condition = state.read(latchFile.handle());
    // Until the journal is read, latch.dat is only worth rewriting when it was whole.
    bool trusted = condition == LatchCondition::Whole;
    File journal(openFile(journalPath, true));
    DWORD error = journal ? 0 : GetLastError();
    uint64_t size = 0;
    if (!error) {
        error = sizeOf(journal.handle(), size);
    }
    Replay replay;
    uint32_t found = 0;
    if (!error) {
        found = reconcile(state, condition, journal.handle(), size, replay);
        error = replay.error;
        trusted = trusted || !error;
    }
    if (error) {
        if (!trusted) {
            return {false, error};
        }
        return notRecorded(state, latchFile.handle(), FailedFile::Journal, error, address, value);
    }
    if (found) {
        StateNotes& notes = state.notes();
        notes.repairFound = found;
        notes.repairUnreadableLines = replay.unreadableLines;
        notes.repairRecovered = state.sequence();
    }

    // A line left unfinished is never continued: the next record starts a line of its own.
    uint64_t end = size;
    if (replay.unterminated) {
        DWORD length = replay.endsInReturn ? 1 : 2;
        error = writeWhole(journal.handle(), end, &"\r\n"[2 - length], length);
        if (error) {
            cutTo(journal.handle(), end);
            return notRecorded(state, latchFile.handle(), FailedFile::Journal, error, address, value);
        }
        end += length;
        state.setJournalBytes(end);
    }

    uint32_t portsBefore = state.count();
    PortLatch* latch = state.findOrAdd(address);
    if (!latch) {
        return notRecorded(state, latchFile.handle(), FailedFile::Latch, ERROR_NOT_ENOUGH_MEMORY, address, value);
    }
    PortLatch before = *latch;
    auto undo = [&] {
        if (state.count() != portsBefore) {
            state.dropLast();
        } else {
            *latch = before;
        }
    };

    // The journal line first: a writer that dies before the latch is written leaves a
    // latch.dat that trails the journal, which the next open repairs.
    JournalRecord record{state.sequence() + 1, nowToTheMillisecond(), address, value};
    char line[kLongestRecordLine];
    int length = formatRecord(record, line);
    error = writeWhole(journal.handle(), end, line, static_cast<DWORD>(length));
    if (error) {
        cutTo(journal.handle(), end);  // no half record
        undo();
        return notRecorded(state, latchFile.handle(), FailedFile::Journal, error, address, value);
    }
    uint64_t sequenceBefore = state.sequence();
    applyRecord(record, state);
    state.setJournalBytes(end + length);
    state.notes().failedError = 0;
    state.notes().failedFile = FailedFile::None;
    error = state.write(latchFile.handle());
    if (error) {
        cutTo(journal.handle(), end);
        undo();
        state.setSequence(sequenceBefore);
        state.setJournalBytes(end);
        return notRecorded(state, latchFile.handle(), FailedFile::Latch, error, address, value);
    }
    return {true, 0};
}

void readPorts(const StateFolder& folder, PortView& view) {
    view.state.clear();
    view.unrepaired = 0;
    view.unreadableLines = 0;
    view.folderError = 0;
    view.latchError = 0;
    if (!folder.path) {
        view.folderError = folder.error;
        return;
    }
    LongPath latchPath = folder.path.child(L"latch.dat");
    LongPath journalPath = folder.path.child(L"journal.txt");
    if (!latchPath || !journalPath) {
        view.folderError = ERROR_FILENAME_EXCED_RANGE;
        return;
    }
    // Readers never create or change anything: a port nobody wrote reads 0.
    File latchFile(openFile(latchPath, false));
    LatchCondition condition = LatchCondition::Missing;
    if (!latchFile) {
        DWORD error = GetLastError();
        view.latchError = notFound(error) ? 0 : error;
    } else if (!latchFile.lock(false)) {
        view.latchError = GetLastError();
    } else {
        condition = view.state.read(latchFile.handle());
    }

    File journal(openFile(journalPath, false));
    uint64_t size = 0;
    if (journal ? sizeOf(journal.handle(), size) != 0 : !notFound(GetLastError())) {
        return;  // the journal cannot be read: latch.dat as it is
    }
    Replay replay;
    uint32_t found = reconcile(view.state, condition, journal.handle(), size, replay);
    if (view.latchError) {
        found &= ~LatchMissing;  // it is there but cannot be used, which is said apart
    }
    view.unrepaired = found;
    view.unreadableLines = replay.unreadableLines;
}

DWORD latchWriteError(const StateFolder& folder) {
    LongPath latchPath = folder.path.child(L"latch.dat");
    if (!latchPath) {
        return folder.path ? ERROR_FILENAME_EXCED_RANGE : folder.error;
    }
    HANDLE file = CreateFileW(latchPath.text(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return notFound(error) ? 0 : error;
    }
    CloseHandle(file);
    return 0;
}
