#include "PortFiles.h"

#include <initializer_list>

#include "Journal.h"
#include "ProcessHeap.h"
#include "StateFile.h"
#include "UnrecordedNote.h"

namespace {

HANDLE openFile(const LongPath& path, bool write) { return openStateFile(path.text(), write); }

// Writes of this process that could be noted neither in latch.dat nor in unrecorded.dat,
// noted by its next write that can. A spin lock: Out32 may be called from any thread, and
// the win32 thread model has no mutex to offer.
struct NotedNowhere {
    volatile LONG busy = 0;
    UnrecordedWrites writes{};
    uint64_t lastSequence = 0;  // the last this process saw in the files
    void enter() {
        while (InterlockedCompareExchange(&busy, 1, 0) != 0) {
            Sleep(0);
        }
    }
    void leave() { InterlockedExchange(&busy, 0); }
} notedNowhere;

// The state this process last wrote, kept while latch.dat is still just as it was left:
// the same path, size, time of last write and header. A write then reads the header of
// latch.dat rather than all of it, however many ports it holds. Used under the port's
// exclusive lock only, which also keeps this process's threads apart.
struct LatchStamp {
    uint64_t size;
    FILETIME lastWrite;
};

bool stampOf(HANDLE file, LatchStamp& stamp) {
    return sizeOf(file, stamp.size) == 0 && GetFileTime(file, nullptr, nullptr, &stamp.lastWrite);
}

bool sameStamp(const LatchStamp& a, const LatchStamp& b) {
    return a.size == b.size && CompareFileTime(&a.lastWrite, &b.lastWrite) == 0;
}

struct WrittenLast {
    LongPath path;
    LatchStamp stamp;
    PortState state;
};
WrittenLast* volatile writtenLast = nullptr;

// Reads latch.dat into `state`: from what this process wrote last when the file is still
// that, else from the file. The header is compared every time, kept handles or not: a note
// taken into latch.dat changes neither its size nor, within the clock's step, its time.
LatchCondition readLatch(const LongPath& path, HANDLE file, PortState& state, bool& remembered) {
    remembered = false;
    LatchStamp now{};
    char header[PortState::kHeaderBytes];
    DWORD got = 0;
    if (writtenLast && writtenLast->path && lstrcmpiW(writtenLast->path.text(), path.text()) == 0 &&
        stampOf(file, now) && sameStamp(now, writtenLast->stamp) &&
        readFromStart(file, header, sizeof header, got) == 0 && got == sizeof header && writtenLast->state.headerIs(header)) {
        state.swap(writtenLast->state);
        remembered = true;
        return LatchCondition::Whole;
    }
    return state.read(file);
}

// Keeps `state`, just written to `file` at `path`, for the next write.
void keepWritten(const LongPath& path, HANDLE file, PortState& state) {
    WrittenLast* last = madeOnce(writtenLast);
    if (!last) {
        return;
    }
    if (!last->path || lstrcmpiW(last->path.text(), path.text()) != 0) {
        last->path = LongPath::of(path.text());
    }
    if (last->path && stampOf(file, last->stamp)) {
        last->state.swap(state);
    } else {
        last->state.clear();  // its header then matches no file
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
ReadLast* volatile readLast = nullptr;

// The stamps a reader compares: latch.dat's (size, time, header) and the journal's.
struct ReadStamps {
    bool latchOpen = false;
    LatchStamp latch{}, journal{};
    char header[PortState::kHeaderBytes] = {};
};

bool readerCacheHas(const LongPath& latchPath, const ReadStamps& now, PortView& view) {
    ReadLast* last = readLast;
    if (!last || InterlockedCompareExchange(&last->busy, 1, 0) != 0) {
        return false;  // none yet, or another thread has it: read the files
    }
    bool same = last->latchPath && lstrcmpiW(last->latchPath.text(), latchPath.text()) == 0 &&
                last->latchOpen == now.latchOpen && sameStamp(last->latch, now.latch) &&
                sameStamp(last->journal, now.journal) && memcmp(last->header, now.header, sizeof now.header) == 0 &&
                view.state.copy(last->state);
    if (same) {
        view.unrepaired = last->unrepaired;
        view.unreadableLines = last->unreadableLines;
        view.latchError = last->latchError;
        view.newerLayout = last->newerLayout;
    }
    InterlockedExchange(&last->busy, 0);
    return same;
}

void keepRead(const LongPath& latchPath, const ReadStamps& stamps, const PortView& view) {
    ReadLast* last = madeOnce(readLast);
    if (!last || InterlockedCompareExchange(&last->busy, 1, 0) != 0) {
        return;
    }
    if (!last->latchPath || lstrcmpiW(last->latchPath.text(), latchPath.text()) != 0) {
        last->latchPath = LongPath::of(latchPath.text());
    }
    last->latchOpen = stamps.latchOpen;
    last->latch = stamps.latch;
    last->journal = stamps.journal;
    memcpy(last->header, stamps.header, sizeof stamps.header);
    last->unrepaired = view.unrepaired;
    last->unreadableLines = view.unreadableLines;
    last->latchError = view.latchError;
    last->newerLayout = view.newerLayout;
    if (!last->state.copy(view.state)) {
        last->latchPath = LongPath{};  // matches nothing
    }
    InterlockedExchange(&last->busy, 0);
}

// The note's writes latch.dat has not taken yet, in `view`'s notes; a later version's note
// makes the folder theirs.
void addNoteToView(const StateFolder& folder, PortView& view) {
    UnrecordedNote note{};
    NoteCondition condition = readUnrecordedNote(folder.path, note);
    view.noteBusy = condition == NoteCondition::Busy;
    view.newerLayout = view.newerLayout || condition == NoteCondition::Newer;
    view.noteApart = condition == NoteCondition::Whole && !nothingToTake(note, view.state.notes());
    view.unrepaired |= takeIntoLatchNotes(condition, note, view.state.sequence(), view.state.notes());
}

void forgetWritten() {
    if (writtenLast) {
        writtenLast->state.clear();
    }
}

// A write noted nowhere but in this process changes nothing in the folder, and the monitor
// looks when the folder changes: the journal's time of last write is set, its bytes left
// as they are, so that it looks and says that writes may go uncounted.
void tellWatchers(const StateFolder& folder) {
    LongPath journalPath = folder.path ? folder.path.child(L"journal.txt") : LongPath{};
    HANDLE journal = journalPath ? CreateFileW(journalPath.text(), FILE_WRITE_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                                 : INVALID_HANDLE_VALUE;
    if (journal != INVALID_HANDLE_VALUE) {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        SetFileTime(journal, nullptr, nullptr, &now);
        CloseHandle(journal);
    }
}

void keepNotedNowhere(const UnrecordedWrite& write) {
    notedNowhere.enter();
    UnrecordedWrite noted = write;
    noted.after = notedNowhere.lastSequence;
    notedNowhere.writes.add(noted);
    notedNowhere.leave();
}

// Takes the writes noted nowhere, to be noted elsewhere; `giveBackNotedNowhere` returns them
// when they could not be.
// `sequence`, when given, is the last record this process has now seen.
UnrecordedWrites takeNotedNowhere(const uint64_t* sequence = nullptr) {
    notedNowhere.enter();
    UnrecordedWrites taken = notedNowhere.writes;
    notedNowhere.writes = UnrecordedWrites{};
    if (sequence) {
        notedNowhere.lastSequence = *sequence;
    }
    notedNowhere.leave();
    return taken;
}

uint64_t lastSequenceSeen() {
    notedNowhere.enter();
    uint64_t sequence = notedNowhere.lastSequence;
    notedNowhere.leave();
    return sequence;
}

void sawRecorded(uint64_t sequence) {
    notedNowhere.enter();
    notedNowhere.lastSequence = sequence;
    notedNowhere.leave();
}

void giveBackNotedNowhere(const UnrecordedWrites& taken) {
    notedNowhere.enter();
    UnrecordedWrites later = notedNowhere.writes;
    notedNowhere.writes = taken;
    notedNowhere.writes.add(later);
    notedNowhere.leave();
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

// Drops what a damaged latch.dat said but the notes that survived it.
void clearLatches(PortState& state) {
    LatchNotes notes = state.notes();
    state.clear();
    state.notes() = notes;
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
            clearLatches(state);
        }
    } else {
        found |= condition == LatchCondition::Missing   ? LatchMissing
                 : condition == LatchCondition::Damaged ? LatchDamaged
                 : state.sameLatches(replayed)          ? 0
                                                        : LatchDisagreed;
        if (condition != LatchCondition::Whole) {
            clearLatches(state);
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

// What a write keeps back from its call for noting itself when the port's files cannot
// be had: the lock, held files and replay are waited for only until this much before the
// call's end, so that neither they nor another writer's note take the note's time.
constexpr DWORD kNoteShareMs = 250;

DWORD portShareOfCall() {
    DWORD left = callTimeLeft();
    if (left == INFINITE) {
        return INFINITE;
    }
    DWORD share = left / 4 < kNoteShareMs ? left / 4 : kNoteShareMs;
    return left - share;
}

// Handles lent for a burst. A program's loop of writes through Out32 (a stepper's phases, a
// shift register's bits) would otherwise open and close latch.dat and journal.txt on every
// write, four times what the writes themselves cost. From the kBurstWrites-th write of a
// burst (each within kBurstGapMs of the one before: a loop, not a program's few steps,
// after which it may well rename or delete the files itself) the two handles are kept
// from one write to the next; each write still takes the lock, looks at latch.dat and the
// journal to see whether another writer came between, and writes both files before it
// returns. The price: while they are kept, another program can read and write the files
// but not rename, delete or open them without sharing (a writer's handle never shares
// deletion); so they are let go once the writer has been quiet for kQuietMs, and for
// kYieldMs in every kLongestKeepMs of a burst, when each write opens and closes them.
constexpr int kBurstWrites = 16;
constexpr LONGLONG kBurstGapMs = 10, kQuietMs = 20, kLongestKeepMs = 100, kYieldMs = 5;

LONGLONG microseconds() {
    static LONGLONG frequency = 0;
    LARGE_INTEGER now{};
    if (!frequency) {
        LARGE_INTEGER counts{};
        QueryPerformanceFrequency(&counts);
        frequency = counts.QuadPart ? counts.QuadPart : 1;
    }
    QueryPerformanceCounter(&now);
    return now.QuadPart / frequency * 1000000 + now.QuadPart % frequency * 1000000 / frequency;
}

struct KeptFiles {
    volatile LONG busy;  // one writer, or the quiet check, at a time; the others do without
    LongPath folder;     // whose files they are
    HANDLE latch = INVALID_HANDLE_VALUE, journal = INVALID_HANDLE_VALUE;
    HANDLE timer;        // the quiet check
    bool timerTried;
    LONGLONG keptSince, lastEnd, yieldUntil;  // microseconds
    int quick;           // writes in a row, each soon after the one before

    bool enter() { return InterlockedCompareExchange(&busy, 1, 0) == 0; }
    void leave() { InterlockedExchange(&busy, 0); }
    bool open() const { return latch != INVALID_HANDLE_VALUE; }
    void close() {
        if (open()) {
            CloseHandle(latch);
            CloseHandle(journal);
        }
        latch = journal = INVALID_HANDLE_VALUE;
    }
};
KeptFiles* volatile kept = nullptr;

// Never, nearly: a timer with a period, unlike one that has fired once, can be set again.
constexpr DWORD kParkedMs = 0x7FFFFFFF;

// On the timer queue's thread, every kQuietMs while handles are kept: they are let go once
// the writer is quiet, and the check is parked until they are kept again.
void CALLBACK letGoWhenQuiet(void*, BOOLEAN) {
    KeptFiles* files = kept;
    if (!files || !files->enter()) {
        return;  // a write is on: it is not quiet
    }
    if (files->open() && microseconds() - files->lastEnd >= kQuietMs * 1000) {
        files->close();
    }
    if (!files->open() && files->timer) {
        ChangeTimerQueueTimer(nullptr, files->timer, kParkedMs, kParkedMs);
    }
    files->leave();
}

// The check's timer, made once at the library's first write and parked: a thread made at a
// burst's start would cost the program a thread's memory in the middle of its run.
void makeQuietCheck(KeptFiles& files) {
    if (!files.timer && !files.timerTried) {
        files.timerTried = true;
        // It runs once now, finding nothing to let go, so that its thread has made what it
        // makes when it first runs.
        if (!CreateTimerQueueTimer(&files.timer, nullptr, letGoWhenQuiet, nullptr, 0, kParkedMs,
                                   WT_EXECUTEINTIMERTHREAD)) {
            files.timer = nullptr;  // then nothing is kept
        }
    }
}

// Whether this write may use and keep the handles; lets go of those of another folder and
// of a burst kept for kLongestKeepMs.
bool inBurst(KeptFiles& files, const StateFolder& folder, LONGLONG now) {
    if (files.open() && (!folder.path || lstrcmpiW(files.folder.text(), folder.path.text()) != 0)) {
        files.close();
    }
    if (files.open() && now - files.keptSince >= kLongestKeepMs * 1000) {
        files.close();
        files.yieldUntil = now + kYieldMs * 1000;
    }
    files.quick = files.lastEnd && now - files.lastEnd <= kBurstGapMs * 1000 ? files.quick + 1 : 0;
    return folder.path && now >= files.yieldUntil && (files.open() || files.quick >= kBurstWrites - 1);
}

// One write, as a transaction of named steps. Each step either moves it on or says how it
// ends; what holds before and after each is said once, above it. Before the first step and
// after the write's end, however it ends: the journal's records are numbered from 1 in
// turn, a whole latch.dat is what they give, and every write is either a record or counted
// as unrecorded, once.
class Write {
public:
    // `kept`: handles lent for a burst, used when open and kept after a recorded write.
    Write(const StateFolder& folder, uint16_t address, uint8_t value, KeptFiles* kept = nullptr)
        : folder_(folder), attempt_{nowToTheMillisecond(), 0, 0, address, value, FailedFile::Latch}, kept_(kept) {}
    WriteOutcome run();

private:
    enum class Step { On, NotRecorded, Unreachable, Refused };
    Step record();
    Step openLatch();
    Step lock();
    Step readState();
    Step takeNotes();
    Step appendRecord();
    Step writeLatch();
    WriteOutcome recorded();
    WriteOutcome unrecordedWithLatch();
    WriteOutcome unrecordedWithoutLatch();
    WriteOutcome refused();

    Step ends(Step how, DWORD error, FailedFile file) {
        attempt_.error = error;
        attempt_.file = file;
        return how;
    }
    WriteOutcome notRecorded() const {
        const PortLatch* latch = portKnown_ ? state_.find(attempt_.address) : nullptr;
        return {false, attempt_.error, latch ? latch->writes : 0, portKnown_};
    }

    const StateFolder& folder_;
    UnrecordedWrite attempt_;
    KeptFiles* kept_;
    bool borrowed_ = false;    // the handles are the kept ones
    bool remembered_ = false;  // ... and latch.dat and the journal are as this process left them
    LongPath latchPath_, journalPath_;
    StateFile latch_{INVALID_HANDLE_VALUE}, journal_{INVALID_HANDLE_VALUE};
    PortState state_;
    Replay replay_;
    bool portKnown_ = false;  // state_ is the files' state as far as the journal goes
    uint32_t found_ = 0;
    bool notesTaken_ = false;
    NoteCondition noteCondition_ = NoteCondition::Missing;
    UnrecordedNote note_{};
    UnrecordedWrites earlier_{};          // this process's, noted nowhere before
    UnrecordedWrites withoutEarlier_{};   // latch.dat's count before them
    uint64_t end_ = 0;                    // where the record goes
    JournalRecord record_{};
    DWORD length_ = 0;
};

WriteOutcome Write::run() {
    switch (record()) {
        case Step::On:
            return recorded();
        case Step::NotRecorded:
            return unrecordedWithLatch();
        case Step::Unreachable:
            return unrecordedWithoutLatch();
        case Step::Refused:
            break;
    }
    return refused();
}

// After a recorded write in a burst: the handles stay open for the next one.
void keepHandles(KeptFiles& files, const LongPath& folder, StateFile& latch, StateFile& journal, bool borrowed) {
    if (!borrowed) {
        files.folder = LongPath::of(folder.text());
        files.keptSince = microseconds();
    }
    if (!files.folder) {
        return;  // no memory: closed with the write
    }
    if (!files.timer || (!borrowed && !ChangeTimerQueueTimer(nullptr, files.timer, DWORD(kQuietMs), DWORD(kQuietMs)))) {
        return;  // nothing would let them go: closed with the write
    }
    files.latch = latch.release();
    files.journal = journal.release();
}

Write::Step Write::record() {
    // Every wait of these steps ends early by the note's share of the call.
    CallDeadline portShare(portShareOfCall());
    for (auto step : {&Write::openLatch, &Write::lock, &Write::readState, &Write::takeNotes, &Write::appendRecord,
                      &Write::writeLatch}) {
        if (Step next = (this->*step)(); next != Step::On) {
            return next;
        }
    }
    return Step::On;
}

// Before: nothing open. After: latch.dat open for writing, made with its folder on the
// first write (the folder is not looked for on every call).
Write::Step Write::openLatch() {
    if (!folder_.path) {
        return ends(Step::Unreachable, folder_.error, FailedFile::Latch);
    }
    latchPath_ = folder_.path.child(L"latch.dat");
    journalPath_ = folder_.path.child(L"journal.txt");
    if (!latchPath_ || !journalPath_) {
        return ends(Step::Unreachable, ERROR_FILENAME_EXCED_RANGE, FailedFile::Latch);
    }
    if (kept_ && kept_->open()) {
        // Kept from this process's last write: nobody can have renamed or deleted them since.
        latch_.reset(kept_->latch);
        journal_.reset(kept_->journal);
        kept_->latch = kept_->journal = INVALID_HANDLE_VALUE;
        borrowed_ = true;
        return Step::On;
    }
    HANDLE opened = openFile(latchPath_, true);
    if (opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND && makeFolder(folder_.path)) {
        opened = openFile(latchPath_, true);
    }
    DWORD error = GetLastError();
    latch_.reset(opened);
    return latch_ ? Step::On : ends(Step::Unreachable, error, FailedFile::Latch);
}

// Before: latch.dat open. After: the port's lock held and the write stamped, so that the
// records of writers taking turns never go back. A later version's latch.dat, whose mark
// is read without the lock, is refused rather than noted beside.
Write::Step Write::lock() {
    if (DWORD error = latch_.lock(true, kCallLockWaitMs)) {
        return PortState::newerLayout(latch_.handle()) ? ends(Step::Refused, ERROR_UNKNOWN_REVISION, FailedFile::Latch)
                                                       : ends(Step::Unreachable, error, FailedFile::Latch);
    }
    attempt_.time = nowToTheMillisecond();
    return Step::On;
}

// Before: the lock held. After: state_ is latch.dat brought into agreement with the journal,
// which is open for writing; found_ says what was wrong. When the journal cannot be had or
// read in time, a latch.dat that was whole takes the note; any other is not worth writing.
Write::Step Write::readState() {
    bool remembered = false;
    LatchCondition condition = readLatch(latchPath_, latch_.handle(), state_, remembered);
    if (condition == LatchCondition::Newer) {
        return ends(Step::Refused, ERROR_UNKNOWN_REVISION, FailedFile::Latch);
    }
    forgetWritten();  // until this write is through
    if (!borrowed_) {
        journal_.reset(openFile(journalPath_, true));
    }
    DWORD error = journal_ ? 0 : GetLastError();
    uint64_t size = 0;
    if (!error) {
        error = sizeOf(journal_.handle(), size);
    }
    // In a burst, latch.dat as this process wrote it (its size, time of last write and
    // header) and the journal as long as it left it: nobody wrote between, and nobody could
    // take the files away. Every recorded write, a killed writer's included, lengthens the
    // journal; what writes latch.dat alone (a note taken in, a write noted there only)
    // changes its header.
    remembered_ = borrowed_ && remembered && !error && size == state_.journalBytes();
    if (!remembered_) {
        if (!error) {
            found_ = reconcile(state_, condition, journal_.handle(), size, replay_);
            error = replay_.error;
        }
        if (error) {
            return ends(condition == LatchCondition::Whole ? Step::NotRecorded : Step::Unreachable, error,
                        FailedFile::Journal);
        }
    }
    portKnown_ = true;
    end_ = size;
    return Step::On;
}

// Before: state_ is the files' latches. After: it has also taken what unrecorded.dat noted
// (once, whatever was taken before: see UnrecordedNote.h) and what this process could note nowhere,
// and says what a repair found. A later version's unrecorded.dat makes the folder theirs.
Write::Step Write::takeNotes() {
    notesTaken_ = true;
    // In a burst the note is looked at when the handles are opened, at least every
    // kLongestKeepMs; the monitor takes it in meanwhile.
    noteCondition_ = remembered_ ? NoteCondition::Busy : readUnrecordedNote(folder_.path, note_);
    if (noteCondition_ == NoteCondition::Newer) {
        return ends(Step::Refused, ERROR_UNKNOWN_REVISION, FailedFile::Latch);
    }
    LatchNotes& notes = state_.notes();
    found_ |= takeIntoLatchNotes(noteCondition_, note_, state_.sequence(), notes);
    uint64_t sequence = state_.sequence();
    earlier_ = takeNotedNowhere(&sequence);
    withoutEarlier_ = notes.unrecorded;
    notes.unrecorded.add(earlier_);
    if (found_) {
        notes.repairFound = found_;
        notes.repairUnreadableLines = replay_.unreadableLines;
        notes.repairRecovered = state_.sequence();
    }
    return Step::On;
}

// Before: the journal ends at end_ and state_ agrees with it. After: the write's record is
// on a line of its own at end_ (a line left unfinished is ended first, never continued);
// else the journal is cut back to where the record would have begun.
Write::Step Write::appendRecord() {
    if (replay_.unterminated) {
        DWORD ending = replay_.endsInReturn ? 1 : 2;
        if (DWORD error = writeWhole(journal_.handle(), end_, &"\r\n"[2 - ending], ending)) {
            cutTo(journal_.handle(), end_);
            return ends(Step::NotRecorded, error, FailedFile::Journal);
        }
        end_ += ending;
        state_.setJournalBytes(end_);
    }
    record_ = {state_.sequence() + 1, attempt_.time, attempt_.address, attempt_.value};
    char line[kLongestRecordLine];
    length_ = static_cast<DWORD>(formatRecord(record_, line));
    if (DWORD error = writeWhole(journal_.handle(), end_, line, length_)) {
        cutTo(journal_.handle(), end_);  // no half record
        return ends(Step::NotRecorded, error, FailedFile::Journal);
    }
    return Step::On;
}

// Before: the journal has the record, state_ not yet. After: latch.dat has it too and says
// the last write was recorded; else the journal is cut back and state_ is as before it.
// A writer that dies in between leaves a latch.dat that trails the journal, which the next
// open repairs.
Write::Step Write::writeLatch() {
    const uint32_t ports = state_.count();
    const uint64_t sequence = state_.sequence(), bytes = state_.journalBytes();
    const uint32_t failedError = state_.notes().failedError;
    const FailedFile failedFile = state_.notes().failedFile;
    PortLatch* latch = state_.findOrAdd(attempt_.address);
    if (!latch) {
        cutTo(journal_.handle(), end_);
        return ends(Step::NotRecorded, ERROR_NOT_ENOUGH_MEMORY, FailedFile::Latch);
    }
    LatchNotes& notes = state_.notes();  // after a port is added: the state may have moved
    const PortLatch before = *latch;
    applyRecord(record_, state_);
    state_.setJournalBytes(end_ + length_);
    notes.failedError = 0;
    notes.failedFile = FailedFile::None;
    DWORD error = state_.write(latch_.handle());
    if (!error) {
        return Step::On;
    }
    cutTo(journal_.handle(), end_);
    if (state_.count() != ports) {
        state_.dropLast();
    } else {
        *latch = before;
    }
    state_.setSequence(sequence);
    state_.setJournalBytes(bytes);
    notes.failedError = failedError;
    notes.failedFile = failedFile;
    return ends(Step::NotRecorded, error, FailedFile::Latch);
}

WriteOutcome Write::recorded() {
    sawRecorded(record_.sequence);
    refreshUnrecordedNote(folder_.path, state_.notes(), noteCondition_, note_);
    keepWritten(latchPath_, latch_.handle(), state_);
    if (kept_) {
        keepHandles(*kept_, folder_.path, latch_, journal_, borrowed_);
    }
    return {true, 0, 0, false};
}

// Not recorded, with latch.dat open and locked: the write (and this process's earlier ones)
// is noted in unrecorded.dat and taken from there, or in latch.dat alone when the note
// cannot be written, and latch.dat says why. When latch.dat cannot be written either, the
// note has it, or else this process keeps it for its next write.
WriteOutcome Write::unrecordedWithLatch() {
    if (!notesTaken_ && takeNotes() == Step::Refused) {
        return refused();
    }
    LatchNotes& notes = state_.notes();
    attempt_.after = state_.sequence();
    UnrecordedWrites writes = earlier_;
    writes.add(attempt_);
    notes.unrecorded = withoutEarlier_;
    UnrecordedNote written{};
    bool noted = addToUnrecordedNote(folder_.path, writes, &notes, written) == 0;
    if (noted) {
        takeIntoLatchNotes(NoteCondition::Whole, written, state_.sequence(), notes);
    } else {
        notes.unrecorded.add(writes);
    }
    notes.failedAfter = attempt_.after;
    notes.failedError = attempt_.error;
    notes.failedAddress = attempt_.address;
    notes.failedValue = attempt_.value;
    notes.failedFile = attempt_.file;
    // If even this fails, the next reader finds latch.dat as it was, or damaged and repaired.
    if (state_.write(latch_.handle()) != 0 && !noted) {
        giveBackNotedNowhere(earlier_);
        keepNotedNowhere(attempt_);
        tellWatchers(folder_);
    }
    return notRecorded();
}

// Not recorded, latch.dat out of reach or not worth writing: the write, after whatever
// this process could note nowhere before, goes to unrecorded.dat, else waits in this
// process for its next write.
WriteOutcome Write::unrecordedWithoutLatch() {
    // It came after whatever the journal holds, though this process may never have seen it.
    attempt_.after = lastSequenceSeen();
    LongPath journalPath = folder_.path ? folder_.path.child(L"journal.txt") : LongPath{};
    StateFile journal(journalPath ? openStateFile(journalPath.text(), false, false) : INVALID_HANDLE_VALUE);
    uint64_t size = 0;
    JournalRecord last{};
    if (journal && sizeOf(journal.handle(), size) == 0 && lastRecord(journal.handle(), size, last) &&
        last.sequence > attempt_.after) {
        attempt_.after = last.sequence;
    }
    UnrecordedWrites earlier = takeNotedNowhere();
    UnrecordedWrites writes = earlier;
    writes.add(attempt_);
    UnrecordedNote written{};
    if (addToUnrecordedNote(folder_.path, writes, nullptr, written) != 0) {
        giveBackNotedNowhere(earlier);
        keepNotedNowhere(attempt_);
        tellWatchers(folder_);
    }
    return notRecorded();
}

// A later version's files: nothing here is changed, unrecorded.dat included.
WriteOutcome Write::refused() {
    attempt_.error = ERROR_UNKNOWN_REVISION;
    keepNotedNowhere(attempt_);
    return {false, attempt_.error, 0, false};
}

}  // namespace

WriteOutcome recordWrite(const StateFolder& folder, uint16_t address, uint8_t value) {
    Write write(folder, address, value);
    return write.run();
}

WriteOutcome recordOwnWrite(const StateFolder& folder, uint16_t address, uint8_t value) {
    KeptFiles* files = madeOnce(kept);
    if (!files || !files->enter()) {
        return recordWrite(folder, address, value);  // another thread of this process has them
    }
    makeQuietCheck(*files);
    Write write(folder, address, value, inBurst(*files, folder, microseconds()) ? files : nullptr);
    WriteOutcome outcome = write.run();
    files->lastEnd = microseconds();
    files->leave();
    return outcome;
}

void letGoOfKeptFiles() {
    KeptFiles* files = kept;
    if (!files) {
        return;
    }
    while (!files->enter()) {
        Sleep(1);
    }
    if (files->timer) {
        // Waits for a check under way, which only tries to enter.
        DeleteTimerQueueTimer(nullptr, files->timer, INVALID_HANDLE_VALUE);
        files->timer = nullptr;
    }
    files->close();
    files->leave();
}

namespace {

// A view of nothing read yet: no ports, nothing wrong.
void clearView(PortView& view) {
    view.state.clear();
    view.unrepaired = 0;
    view.unreadableLines = 0;
    view.folderError = 0;
    view.latchError = 0;
    view.newerLayout = false;
    view.noteApart = false;
    view.noteBusy = false;
    view.lockBusy = false;
    view.beingWritten = false;
    view.cutShort = false;
}

}  // namespace

void readPorts(const StateFolder& folder, PortView& view, DWORD lockWaitMs) {
    clearView(view);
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
    bool lockBusy = false;
    if (!latchFile) {
        DWORD error = GetLastError();
        view.latchError = notFound(error) ? 0 : error;
    } else {
        // Past the bound a reader reads without the lock: what it reads is checked, and what
        // does not agree then is a write in progress, not damage.
        lockBusy = view.lockBusy = latchFile.lock(false, lockWaitMs) != 0;
        DWORD got = 0;
        stamps.latchOpen = stampOf(latchFile.handle(), stamps.latch) &&
                           readAt(latchFile.handle(), 0, stamps.header, sizeof stamps.header, got) == 0;
    }

    StateFile journal(openFile(journalPath, false));
    uint64_t size = 0;
    if (journal ? sizeOf(journal.handle(), size) != 0 : !notFound(GetLastError())) {
        if (latchFile) {
            LatchCondition condition = view.state.read(latchFile.handle());
            view.newerLayout = condition == LatchCondition::Newer;
            view.beingWritten = lockBusy && condition == LatchCondition::Damaged;
        }
        addNoteToView(folder, view);
        return;  // the journal cannot be read: latch.dat as it is
    }
    if (journal && !stampOf(journal.handle(), stamps.journal)) {
        stamps.latchOpen = false;  // not known: no use of what was read last
    }
    // Nothing changed since this process last read: what it made of it then.
    if ((!latchFile || stamps.latchOpen) && readerCacheHas(latchPath, stamps, view)) {
        addNoteToView(folder, view);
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
    view.cutShort = replay.error != 0;
    view.beingWritten = lockBusy && found;
    view.unrepaired = view.beingWritten ? 0 : found;
    view.unreadableLines = view.beingWritten ? 0 : replay.unreadableLines;
    if ((!latchFile || stamps.latchOpen) && !view.cutShort && !lockBusy) {
        keepRead(latchPath, stamps, view);
    }
    addNoteToView(folder, view);
}

NoteInLatch recordNoteInLatch(const StateFolder& folder) {
    LongPath latchPath = folder.path ? folder.path.child(L"latch.dat") : LongPath{};
    if (!latchPath || GetFileAttributesW(latchPath.text()) == INVALID_FILE_ATTRIBUTES) {
        return NoteInLatch::Waiting;  // no latch.dat yet: the first write makes it, and takes the note
    }
    StateFile latchFile(openFile(latchPath, true));
    if (!latchFile || latchFile.lock(true, kMonitorLockWaitMs) != 0) {
        return NoteInLatch::Waiting;
    }
    // The note as it is under the lock: a writer may have taken it while this waited.
    UnrecordedNote seen{};
    NoteCondition condition = readUnrecordedNote(folder.path, seen);
    if (condition == NoteCondition::Busy) {
        return NoteInLatch::Waiting;
    }
    if (condition != NoteCondition::Whole) {
        return NoteInLatch::Already;  // none, or a damaged one: a writer's to repair and to say
    }
    PortState state;
    if (state.read(latchFile.handle()) != LatchCondition::Whole) {
        return NoteInLatch::Waiting;
    }
    if (nothingToTake(seen, state.notes())) {
        return NoteInLatch::Already;
    }
    if (takeIntoLatchNotes(condition, seen, state.sequence(), state.notes()) != 0) {
        // The note says one before it was lost, which a repair says.
        state.notes().repairFound |= NoteLost;
        state.notes().repairRecovered = state.sequence();
    }
    if (state.write(latchFile.handle()) != 0) {
        return NoteInLatch::Waiting;
    }
    refreshUnrecordedNote(folder.path, state.notes(), condition, seen);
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

DWORD unrecordedWriteError(const StateFolder& folder) {
    return folder.path ? unrecordedWriteError(folder.path) : folder.error;
}
