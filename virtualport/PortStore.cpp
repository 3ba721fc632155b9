#include "PortStore.h"

#include <new>

#include "FileBytes.h"
#include "Journal.h"
#include "Notes.h"

namespace {

HANDLE openFile(const LongPath& path, bool write) { return openStateFile(path.text(), write); }

// Writes of this process that could be noted neither in latch.dat nor in unrecorded.dat,
// noted by its next write that can. A spin lock: Out32 may be called from any thread, and
// the win32 thread model has no mutex to offer.
struct Pending {
    volatile LONG busy = 0;
    UnrecordedWrites writes{};
    uint64_t lastSequence = 0;  // the last this process saw in the files
    void enter() {
        while (InterlockedCompareExchange(&busy, 1, 0) != 0) {
            Sleep(0);
        }
    }
    void leave() { InterlockedExchange(&busy, 0); }
} pending;

// The state this process last wrote, kept while latch.dat is still just as it was left:
// the same path, size, time of last write and header. A write then reads 128 bytes of
// latch.dat rather than all of it, however many ports it holds. Used under the port's
// exclusive lock only, which also keeps this process's threads apart.
struct LatchStamp {
    uint64_t size;
    FILETIME lastWrite;
};

bool stampOf(HANDLE file, LatchStamp& stamp) {
    return sizeOf(file, stamp.size) == 0 && GetFileTime(file, nullptr, nullptr, &stamp.lastWrite);
}

struct WrittenLast {
    LongPath path;
    LatchStamp stamp;
    PortState state;
};
WrittenLast* writtenLast = nullptr;

// Reads latch.dat into `state`: from what this process wrote last when the file is still
// that, else from the file.
LatchCondition readLatch(const LongPath& path, HANDLE file, PortState& state) {
    LatchStamp now{};
    char header[PortState::kHeaderBytes];
    DWORD got = 0;
    if (writtenLast && writtenLast->path && lstrcmpiW(writtenLast->path.text(), path.text()) == 0 &&
        stampOf(file, now) && now.size == writtenLast->stamp.size &&
        CompareFileTime(&now.lastWrite, &writtenLast->stamp.lastWrite) == 0 &&
        readAt(file, 0, header, sizeof header, got) == 0 && got == sizeof header && writtenLast->state.headerIs(header)) {
        state.swap(writtenLast->state);
        return LatchCondition::Whole;
    }
    return state.read(file);
}

// Keeps `state`, just written to `file` at `path`, for the next write.
void keepWritten(const LongPath& path, HANDLE file, PortState& state) {
    if (!writtenLast) {
        void* room = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(WrittenLast));
        if (!room) {
            return;
        }
        writtenLast = new (room) WrittenLast{};
    }
    if (!writtenLast->path || lstrcmpiW(writtenLast->path.text(), path.text()) != 0) {
        writtenLast->path = LongPath::of(path.text());
    }
    if (writtenLast->path && stampOf(file, writtenLast->stamp)) {
        writtenLast->state.swap(state);
    } else {
        writtenLast->state.clear();  // its header then matches no file
    }
}

// What this process's last reader made of the files, and the files' stamps then: a
// reader whose files have not changed since takes it rather than replay the journal
// again (a latch.dat missing or that cannot be opened is replayed around on each read).
struct ReadLast {
    volatile LONG busy;
    LongPath latchPath;
    bool latchOpen;
    LatchStamp latch, journal;
    char header[PortState::kHeaderBytes];
    PortState state;
    uint32_t unrepaired, unreadableLines;
    DWORD latchError;
    bool newerLayout;
};
ReadLast* readLast = nullptr;

// The stamps a reader compares: latch.dat's (size, time, header) and the journal's.
struct ReadStamps {
    bool latchOpen = false;
    LatchStamp latch{}, journal{};
    char header[PortState::kHeaderBytes] = {};
};

bool sameStamp(const LatchStamp& a, const LatchStamp& b) {
    return a.size == b.size && CompareFileTime(&a.lastWrite, &b.lastWrite) == 0;
}

bool readerCacheHas(const LongPath& latchPath, const ReadStamps& now, PortView& view) {
    if (!readLast || InterlockedCompareExchange(&readLast->busy, 1, 0) != 0) {
        return false;  // none yet, or another thread has it: read the files
    }
    bool same = readLast->latchPath && lstrcmpiW(readLast->latchPath.text(), latchPath.text()) == 0 &&
                readLast->latchOpen == now.latchOpen && sameStamp(readLast->latch, now.latch) &&
                sameStamp(readLast->journal, now.journal) && memcmp(readLast->header, now.header, sizeof now.header) == 0 &&
                view.state.copy(readLast->state);
    if (same) {
        view.unrepaired = readLast->unrepaired;
        view.unreadableLines = readLast->unreadableLines;
        view.latchError = readLast->latchError;
        view.newerLayout = readLast->newerLayout;
    }
    InterlockedExchange(&readLast->busy, 0);
    return same;
}

void keepRead(const LongPath& latchPath, const ReadStamps& stamps, const PortView& view) {
    if (!readLast) {
        void* room = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ReadLast));
        if (!room || InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&readLast), room, nullptr)) {
            if (room) {
                HeapFree(GetProcessHeap(), 0, room);
            }
        } else {
            new (room) ReadLast{};
        }
    }
    if (!readLast || InterlockedCompareExchange(&readLast->busy, 1, 0) != 0) {
        return;
    }
    if (!readLast->latchPath || lstrcmpiW(readLast->latchPath.text(), latchPath.text()) != 0) {
        readLast->latchPath = LongPath::of(latchPath.text());
    }
    readLast->latchOpen = stamps.latchOpen;
    readLast->latch = stamps.latch;
    readLast->journal = stamps.journal;
    memcpy(readLast->header, stamps.header, sizeof stamps.header);
    readLast->unrepaired = view.unrepaired;
    readLast->unreadableLines = view.unreadableLines;
    readLast->latchError = view.latchError;
    readLast->newerLayout = view.newerLayout;
    if (!readLast->state.copy(view.state)) {
        readLast->latchPath = LongPath{};  // matches nothing
    }
    InterlockedExchange(&readLast->busy, 0);
}

// The note's writes, when latch.dat has not taken them yet, in `view`'s notes.
void takeNoteInto(const StateFolder& folder, PortView& view) {
    UnrecordedNote note{};
    NoteCondition condition = readNote(folder.path, note);
    view.noteApart = condition == NoteCondition::Whole && !noteTaken(condition, note, view.state.notes());
    view.unrepaired |= takeNote(condition, note, view.state.notes());
}

void forgetWritten() {
    if (writtenLast) {
        writtenLast->state.clear();
    }
}

void notePending(const UnrecordedWrite& write) {
    pending.enter();
    UnrecordedWrite noted = write;
    noted.after = pending.lastSequence;
    pending.writes.add(noted);
    pending.leave();
}

// Takes what is pending into `notes`; `giveBack` returns it when it could not be written.
UnrecordedWrites takePending(uint64_t sequence) {
    pending.enter();
    UnrecordedWrites taken = pending.writes;
    pending.writes = UnrecordedWrites{};
    pending.lastSequence = sequence;
    pending.leave();
    return taken;
}

void sawRecorded(uint64_t sequence) {
    pending.enter();
    pending.lastSequence = sequence;
    pending.leave();
}

void giveBack(const UnrecordedWrites& taken) {
    pending.enter();
    UnrecordedWrites later = pending.writes;
    pending.writes = taken;
    pending.writes.add(later);
    pending.leave();
}

bool notFound(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Whether the journal's record that ends at `bytes` is the last one `state` took in.
bool anchored(const PortState& state, HANDLE journal, uint64_t bytes) {
    if (bytes == 0) {
        return state.sequence() == 0;
    }
    JournalRecord last{};
    const PortLatch* latch = nullptr;
    return lastRecord(journal, bytes, last) && last.sequence == state.sequence() &&
           (latch = state.find(last.address)) && latch->value == last.value;
}

// Brings `state`, read from latch.dat as `condition`, into agreement with the journal of
// `size` bytes, and returns what it found wrong. Whatever survives is kept: the journal's
// records when it has any, else a whole latch.dat. A whole latch.dat that trails the
// journal is brought forward from where it left off, not from the start.
uint32_t reconcile(PortState& state, LatchCondition condition, HANDLE journal, uint64_t size, Replay& replay) {
    uint64_t known = state.journalBytes();
    if (condition == LatchCondition::Whole && known <= size && anchored(state, journal, known)) {
        if (known == size) {
            return 0;
        }
        // On a copy: a replay that fails part-way leaves latch.dat's state as it was.
        PortState forward;
        if (!forward.copy(state)) {
            replay.error = ERROR_NOT_ENOUGH_MEMORY;
            return 0;
        }
        replay = replayJournal(journal, forward, known);
        if (replay.error) {
            return 0;
        }
        state.swap(forward);
        state.setJournalBytes(size);
        // Empty lines are no damage; records past it mean a writer died before latch.dat.
        return (replay.records ? LatchDisagreed : 0) | (replay.unterminated ? JournalUnterminated : 0) |
               (replay.unreadableLines ? JournalUnreadable : 0);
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

// Notes in `state` the writes this process could not bring to latch.dat, and `write`.
void noteUnrecorded(PortState& state, const UnrecordedWrites& earlier, const UnrecordedWrite* write) {
    UnrecordedWrites& unrecorded = state.notes().unrecorded;
    unrecorded.add(earlier);
    if (write) {
        unrecorded.add(*write);
    }
}

// Notes `write`, which reached neither file, in unrecorded.dat, or else in this process
// until its next write.
void noteAway(const StateFolder& folder, UnrecordedWrite write) {
    pending.enter();
    write.after = pending.lastSequence;
    pending.leave();
    // It came after whatever the journal holds, though this process may never have seen it.
    LongPath journalPath = folder.path ? folder.path.child(L"journal.txt") : LongPath{};
    StateFile journal(journalPath ? openFile(journalPath, false) : INVALID_HANDLE_VALUE);
    uint64_t size = 0;
    JournalRecord last{};
    if (journal && sizeOf(journal.handle(), size) == 0 && lastRecord(journal.handle(), size, last) &&
        last.sequence > write.after) {
        write.after = last.sequence;
    }
    if (!folder.path || noteUnrecordedWrite(folder.path, write) != 0) {
        notePending(write);
    }
}

WriteOutcome notRecorded(const StateFolder& folder, PortState& state, HANDLE latchFile, const UnrecordedWrites& earlier,
                         const UnrecordedNote& seen, UnrecordedWrite write) {
    StateNotes& notes = state.notes();
    notes.failedAfter = state.sequence();
    notes.failedError = write.error;
    notes.failedAddress = write.address;
    notes.failedValue = write.value;
    notes.failedFile = write.file;
    write.after = state.sequence();
    noteUnrecorded(state, earlier, &write);
    // If even this fails, the next reader finds latch.dat damaged, and unrecorded.dat says it.
    if (state.write(latchFile) != 0) {
        giveBack(earlier);
        noteAway(folder, write);
    } else {
        keepNoteAlike(folder.path, state.notes(), seen);
    }
    return {false, write.error};
}

}  // namespace

WriteOutcome recordWrite(const StateFolder& folder, uint16_t address, uint8_t value) {
    UnrecordedWrite attempt{nowToTheMillisecond(), 0, 0, address, value, FailedFile::Latch};
    auto unreachable = [&](DWORD error) -> WriteOutcome {
        attempt.error = error;
        noteAway(folder, attempt);
        return {false, error};
    };
    if (!folder.path) {
        return unreachable(folder.error);
    }
    LongPath latchPath = folder.path.child(L"latch.dat");
    LongPath journalPath = folder.path.child(L"journal.txt");
    if (!latchPath || !journalPath) {
        return unreachable(ERROR_FILENAME_EXCED_RANGE);
    }
    HANDLE opened = openFile(latchPath, true);
    // The folder is made on the first write, not looked for on every call.
    if (opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND && makeFolder(folder.path)) {
        opened = openFile(latchPath, true);
    }
    StateFile latchFile(opened);
    if (!latchFile) {
        return unreachable(GetLastError());
    }
    if (DWORD error = latchFile.lock(true, kLockWaitMs)) {
        return unreachable(error);
    }
    // Stamped once it holds the lock: the records of writers taking turns never go back.
    attempt.time = nowToTheMillisecond();
    PortState state;
    LatchCondition condition = readLatch(latchPath, latchFile.handle(), state);
    if (condition == LatchCondition::Newer) {
        // A later version's files: nothing here is changed, unrecorded.dat included.
        attempt.error = ERROR_UNKNOWN_REVISION;
        notePending(attempt);
        return {false, attempt.error};
    }
    forgetWritten();  // until this write is through
    // Until the journal is read, latch.dat is only worth rewriting when it was whole.
    bool trusted = condition == LatchCondition::Whole;
    StateFile journal(openFile(journalPath, true));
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
    // What was noted while latch.dat could not be reached, and whatever a repair kept.
    UnrecordedNote seen{};
    found |= takeNote(readNote(folder.path, seen), seen, state.notes());
    UnrecordedWrites earlier = takePending(state.sequence());
    attempt.file = FailedFile::Journal;
    if (error) {
        if (!trusted) {
            giveBack(earlier);
            return unreachable(error);
        }
        attempt.error = error;
        return notRecorded(folder, state, latchFile.handle(), earlier, seen, attempt);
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
            attempt.error = error;
            return notRecorded(folder, state, latchFile.handle(), earlier, seen, attempt);
        }
        end += length;
        state.setJournalBytes(end);
    }

    uint32_t portsBefore = state.count();
    PortLatch* latch = state.findOrAdd(address);
    if (!latch) {
        attempt.error = ERROR_NOT_ENOUGH_MEMORY;
        attempt.file = FailedFile::Latch;
        return notRecorded(folder, state, latchFile.handle(), earlier, seen, attempt);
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
    JournalRecord record{state.sequence() + 1, attempt.time, address, value};
    char line[kLongestRecordLine];
    int length = formatRecord(record, line);
    error = writeWhole(journal.handle(), end, line, static_cast<DWORD>(length));
    if (error) {
        cutTo(journal.handle(), end);  // no half record
        undo();
        attempt.error = error;
        return notRecorded(folder, state, latchFile.handle(), earlier, seen, attempt);
    }
    uint64_t sequenceBefore = state.sequence();
    applyRecord(record, state);
    state.setJournalBytes(end + length);
    state.notes().failedError = 0;
    state.notes().failedFile = FailedFile::None;
    UnrecordedWrites unrecordedBefore = state.notes().unrecorded;
    noteUnrecorded(state, earlier, nullptr);
    error = state.write(latchFile.handle());
    if (error) {
        cutTo(journal.handle(), end);
        undo();
        state.setSequence(sequenceBefore);
        state.setJournalBytes(end);
        state.notes().unrecorded = unrecordedBefore;
        attempt.error = error;
        attempt.file = FailedFile::Latch;
        return notRecorded(folder, state, latchFile.handle(), earlier, seen, attempt);
    }
    sawRecorded(record.sequence);
    keepNoteAlike(folder.path, state.notes(), seen);
    keepWritten(latchPath, latchFile.handle(), state);
    return {true, 0};
}

void readPorts(const StateFolder& folder, PortView& view, DWORD lockWaitMs) {
    view.state.clear();
    view.unrepaired = 0;
    view.unreadableLines = 0;
    view.folderError = 0;
    view.latchError = 0;
    view.newerLayout = false;
    view.noteApart = false;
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
    StateFile latchFile(openFile(latchPath, false));
    ReadStamps stamps;
    if (!latchFile) {
        DWORD error = GetLastError();
        view.latchError = notFound(error) ? 0 : error;
    } else {
        // Past the bound a reader reads without the lock: what it reads is checked, and a
        // latch.dat caught half written is worked around from the journal.
        latchFile.lock(false, lockWaitMs);
        DWORD got = 0;
        stamps.latchOpen = stampOf(latchFile.handle(), stamps.latch) &&
                           readAt(latchFile.handle(), 0, stamps.header, sizeof stamps.header, got) == 0;
    }

    StateFile journal(openFile(journalPath, false));
    uint64_t size = 0;
    if (journal ? sizeOf(journal.handle(), size) != 0 : !notFound(GetLastError())) {
        if (latchFile) {
            view.newerLayout = view.state.read(latchFile.handle()) == LatchCondition::Newer;
        }
        takeNoteInto(folder, view);
        return;  // the journal cannot be read: latch.dat as it is
    }
    if (journal && !stampOf(journal.handle(), stamps.journal)) {
        stamps.latchOpen = false;  // not known: no use of what was read last
    }
    // Nothing changed since this process last read: what it made of it then.
    if ((!latchFile || stamps.latchOpen) && readerCacheHas(latchPath, stamps, view)) {
        takeNoteInto(folder, view);
        return;
    }
    LatchCondition condition = latchFile ? view.state.read(latchFile.handle()) : LatchCondition::Missing;
    // A later version's latch.dat: its latches as the journal gives them, and no word of damage.
    view.newerLayout = condition == LatchCondition::Newer;
    condition = view.newerLayout ? LatchCondition::Missing : condition;
    Replay replay;
    uint32_t found = reconcile(view.state, condition, journal.handle(), size, replay);
    if (view.latchError || view.newerLayout) {
        found &= ~LatchMissing;  // it is there but cannot be used, which is said apart
    }
    view.unrepaired = found;
    view.unreadableLines = replay.unreadableLines;
    if (!latchFile || stamps.latchOpen) {
        keepRead(latchPath, stamps, view);
    }
    takeNoteInto(folder, view);
}

NoteInLatch takeNoteIntoLatch(const StateFolder& folder) {
    LongPath latchPath = folder.path ? folder.path.child(L"latch.dat") : LongPath{};
    if (!latchPath || GetFileAttributesW(latchPath.text()) == INVALID_FILE_ATTRIBUTES) {
        return NoteInLatch::Waiting;  // no latch.dat yet: the first write makes it, and takes the note
    }
    StateFile latchFile(openFile(latchPath, true));
    if (!latchFile || latchFile.lock(true, 100) != 0) {
        return NoteInLatch::Waiting;
    }
    // The note as it is under the lock: a writer may have taken it while this waited.
    UnrecordedNote seen{};
    NoteCondition condition = readNote(folder.path, seen);
    if (condition != NoteCondition::Whole) {
        return NoteInLatch::Already;  // none, or a damaged one: a writer's to repair and to say
    }
    PortState state;
    if (state.read(latchFile.handle()) != LatchCondition::Whole) {
        return NoteInLatch::Waiting;
    }
    if (noteTaken(condition, seen, state.notes())) {
        return NoteInLatch::Already;
    }
    if (takeNote(condition, seen, state.notes()) != 0) {
        // The note says one before it was lost, which a repair says.
        state.notes().repairFound |= NoteLost;
        state.notes().repairRecovered = state.sequence();
    }
    if (state.write(latchFile.handle()) != 0) {
        return NoteInLatch::Waiting;
    }
    keepNoteAlike(folder.path, state.notes(), seen);
    return NoteInLatch::Now;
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
