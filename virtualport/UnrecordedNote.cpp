#include "UnrecordedNote.h"

#include <cstddef>
#include <cstring>

#include "Checksum.h"
#include "LayoutMark.h"
#include "StateFile.h"

namespace {

constexpr uint32_t kLostBefore = 1;

struct NoteImage {
    char magic[8];
    uint16_t version, versionCheck;
    uint32_t checksum;  // FNV-1a of the rest
    uint64_t identity;
    uint32_t flags;
    uint32_t reserved;
    UnrecordedWrites own;
    UnrecordedWrites carried;
};
static_assert(sizeof(NoteImage) == 144 && offsetof(NoteImage, own) == 32, "unrecorded.dat's layout");

// VPORTNT1, the layout before identities: the writes since latch.dat was made, or (fresh)
// those on top of latch.dat's.
struct NoteImageOf1 {
    char magic[8];
    uint32_t checksum;
    uint32_t flags;  // 1: fresh, 2: lost before
    UnrecordedWrites writes;
    unsigned char failed[16];
};
static_assert(sizeof(NoteImageOf1) == 88, "VPORTNT1's layout");

// The note's checksum is never 0.
uint32_t checksumOf(const void* image, size_t bytes, size_t field) {
    uint32_t hash = checksumBesideField(image, bytes, field);
    return hash ? hash : 1;
}

uint64_t mixed(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Unlike any other note's, in this process or another, now or later.
uint64_t newIdentity() {
    static volatile LONG made = 0;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    uint64_t seed = (uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime) ^
                    mixed(uint64_t(GetCurrentProcessId()) << 32 | GetCurrentThreadId()) ^
                    mixed(uint64_t(counter.QuadPart) + uint64_t(InterlockedIncrement(&made)));
    uint64_t identity = mixed(seed);
    return identity ? identity : 1;
}

// An older note's identity: its first write, which later writes to it never change.
uint64_t identityOfOlder(const UnrecordedWrite& first) {
    uint64_t identity = mixed(0x4E54310000000000ull ^ fnv1a(&first, sizeof first));
    return identity ? identity : 1;
}

LongPath notePath(const LongPath& folder) { return folder ? folder.child(L"unrecorded.dat") : LongPath{}; }

HANDLE openNote(const LongPath& folder, bool write, bool waitForHolder) {
    LongPath path = notePath(folder);
    if (!path) {
        SetLastError(folder ? ERROR_FILENAME_EXCED_RANGE : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return openStateFile(path.text(), write, waitForHolder);
}

// unrecorded.dat into `file`, open for writing with its lock held: 0, or why not.
DWORD lockNoteForWriting(const LongPath& folder, bool waitForHolder, DWORD lockWaitMs, StateFile& file) {
    file.reset(openNote(folder, true, waitForHolder));
    return file ? file.lock(true, lockWaitMs) : GetLastError();
}

// The note in `file`, read as it stands.
NoteCondition readFrom(HANDLE file, UnrecordedNote& note) {
    note = UnrecordedNote{};
    uint64_t size = 0;
    if (sizeOf(file, size) != 0) {
        return NoteCondition::Busy;
    }
    if (size == 0) {
        return NoteCondition::Missing;
    }
    unsigned char bytes[sizeof(NoteImage) + 1];
    DWORD got = 0;
    if (readAt(file, 0, bytes, sizeof bytes, got) != 0) {
        return NoteCondition::Busy;
    }
    note.stamp = fnv1a(bytes, got) ^ static_cast<uint32_t>(size);
    uint16_t version = layoutVersion(kNoteLayouts, bytes, got);
    if (kNoteLayouts.later(version)) {
        return NoteCondition::Newer;
    }
    if (version == 1 && size == sizeof(NoteImageOf1) && got == size) {
        NoteImageOf1 image;
        memcpy(&image, bytes, sizeof image);
        if (checksumOf(&image, sizeof image, offsetof(NoteImageOf1, checksum)) != image.checksum) {
            return NoteCondition::Damaged;
        }
        note.identity = identityOfOlder(image.writes.first);
        note.own = image.writes;
        note.lostBefore = image.flags & 2;
        note.mirror = !(image.flags & 1);
        note.older = true;
        return NoteCondition::Whole;
    }
    NoteImage image;
    if (version != kNoteLayouts.current || size != sizeof image || got != sizeof image) {
        return NoteCondition::Damaged;
    }
    memcpy(&image, bytes, sizeof image);
    if (checksumOf(&image, sizeof image, offsetof(NoteImage, checksum)) != image.checksum || image.identity == 0) {
        return NoteCondition::Damaged;
    }
    note.identity = image.identity;
    note.own = image.own;
    note.carried = image.carried;
    note.lostBefore = image.flags & kLostBefore;
    return NoteCondition::Whole;
}

DWORD writeTo(HANDLE file, const UnrecordedNote& note) {
    NoteImage image{};
    markLayout(kNoteLayouts, kNoteLayouts.current, &image);
    image.identity = note.identity;
    image.flags = note.lostBefore ? kLostBefore : 0;
    image.own = note.own;
    image.carried = note.carried;
    image.checksum = checksumOf(&image, sizeof image, offsetof(NoteImage, checksum));
    DWORD error = writeWhole(file, 0, &image, sizeof image);
    return error ? error : cutTo(file, sizeof image);
}

// latch.dat's unrecorded writes outside the note `identity`.
UnrecordedWrites carriedOf(const LatchNotes& notes, uint64_t identity) {
    UnrecordedWrites carried = notes.unrecorded;
    uint64_t inNote = notes.taken.identity == identity ? notes.taken.serial : 0;
    carried.count = carried.count > inNote ? carried.count - inNote : 0;
    return carried.count ? carried : UnrecordedWrites{};
}

bool sameWrites(const UnrecordedWrites& a, const UnrecordedWrites& b) {
    return a.count == b.count &&
           (a.count == 0 || (memcmp(&a.first, &b.first, sizeof a.first) == 0 && memcmp(&a.last, &b.last, sizeof a.last) == 0));
}

// What taking the note into `notes` would do.
struct Taking {
    uint64_t fresh;           // writes to add
    bool startFromCarried;    // latch.dat counts nothing and has taken no note: a rebuilt one
    bool first;               // a note latch.dat has not taken from before
};

Taking takingOf(const UnrecordedNote& note, const LatchNotes& notes) {
    Taking taking{};
    taking.first = note.identity != notes.taken.identity;
    uint64_t taken = !taking.first ? notes.taken.serial
                     : note.mirror ? (note.own.count < notes.unrecorded.count ? note.own.count : notes.unrecorded.count)
                                   : 0;
    taking.fresh = note.own.count > taken ? note.own.count - taken : 0;
    taking.startFromCarried = taking.first && notes.taken.identity == 0 && notes.unrecorded.count == 0 &&
                              note.carried.count > 0;
    return taking;
}

}  // namespace

NoteCondition readUnrecordedNote(const LongPath& folder, UnrecordedNote& note) {
    note = UnrecordedNote{};
    StateFile file(openNote(folder, false, false));
    if (!file) {
        DWORD error = GetLastError();
        // None, or no file to read (a folder of that name): nothing to take. Held: later.
        return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ? NoteCondition::Busy
                                                                                  : NoteCondition::Missing;
    }
    // Without the lock a note may be caught half written: that is not damage.
    if (file.lock(false, kNoteLookLockWaitMs) != 0) {
        return NoteCondition::Busy;
    }
    return readFrom(file.handle(), note);
}

bool nothingToTake(const UnrecordedNote& note, const LatchNotes& notes) {
    Taking taking = takingOf(note, notes);
    return taking.fresh == 0 && !taking.startFromCarried && !(taking.first && note.lostBefore);
}

uint32_t takeIntoLatchNotes(NoteCondition condition, const UnrecordedNote& note, uint64_t recordedThrough,
                            LatchNotes& notes) {
    if (condition == NoteCondition::Damaged) {
        return NoteLost;
    }
    if (condition != NoteCondition::Whole) {
        return 0;
    }
    Taking taking = takingOf(note, notes);
    if (taking.startFromCarried) {
        notes.unrecorded = note.carried;
    }
    if (taking.fresh) {
        notes.unrecorded.add(UnrecordedWrites{taking.fresh, note.own.first, note.own.last});
        // The note's last write is the last failure unless a write was recorded after it.
        const UnrecordedWrite& last = note.own.last;
        if (last.after >= recordedThrough) {
            notes.failedAfter = last.after;
            notes.failedError = last.error;
            notes.failedAddress = last.address;
            notes.failedValue = last.value;
            notes.failedFile = last.file;
        }
    }
    notes.taken = {note.identity, note.own.count};
    return taking.first && note.lostBefore ? NoteLost : 0;
}

DWORD addToUnrecordedNote(const LongPath& folder, const UnrecordedWrites& writes, const LatchNotes* latch,
                          UnrecordedNote& written) {
    written = UnrecordedNote{};
    StateFile file(INVALID_HANDLE_VALUE);
    if (DWORD error = lockNoteForWriting(folder, true, kCallLockWaitMs, file)) {
        return error;
    }
    UnrecordedNote note{};
    NoteCondition condition = readFrom(file.handle(), note);
    if (condition == NoteCondition::Newer) {
        return ERROR_UNKNOWN_REVISION;
    }
    if (condition == NoteCondition::Busy) {
        return ERROR_READ_FAULT;
    }
    if (condition == NoteCondition::Whole && note.mirror) {
        // An older version's repeat of latch.dat's count: carried, and the writes begin anew.
        note.carried = note.own;
        note.own = UnrecordedWrites{};
        note.identity = newIdentity();
        note.mirror = false;
    } else if (condition != NoteCondition::Whole) {
        // Nothing to add to: a new note, which latch.dat counts on top of what it has.
        note = UnrecordedNote{};
        note.identity = newIdentity();
        note.lostBefore = condition == NoteCondition::Damaged;
    }
    note.own.add(writes);
    if (latch) {
        note.carried = carriedOf(*latch, note.identity);
    }
    if (DWORD error = writeTo(file.handle(), note)) {
        return error;
    }
    note.older = false;
    written = note;
    return 0;
}

DWORD refreshUnrecordedNote(const LongPath& folder, const LatchNotes& notes, NoteCondition condition,
                            const UnrecordedNote& seen) {
    bool replace = condition == NoteCondition::Damaged || (condition == NoteCondition::Missing && notes.unrecorded.count);
    bool update = condition == NoteCondition::Whole &&
                  (seen.older || !sameWrites(seen.carried, carriedOf(notes, seen.identity)));
    if (!replace && !update) {
        return 0;
    }
    StateFile file(INVALID_HANDLE_VALUE);
    if (DWORD error = lockNoteForWriting(folder, false, kNoteLookLockWaitMs, file)) {
        return error;
    }
    UnrecordedNote now{};
    if (readFrom(file.handle(), now) != condition || now.stamp != seen.stamp) {
        return 0;  // noted since: the next writer looks again
    }
    if (replace) {
        // A damaged note has been said lost in latch.dat: the new one begins clean.
        now = UnrecordedNote{};
        now.identity = newIdentity();
    }
    now.carried = carriedOf(notes, now.identity);
    return writeTo(file.handle(), now);
}

DWORD unrecordedWriteError(const LongPath& folder) {
    LongPath path = notePath(folder);
    if (!path) {
        return folder ? ERROR_FILENAME_EXCED_RANGE : ERROR_PATH_NOT_FOUND;
    }
    DWORD attributes = GetFileAttributesW(path.text());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? 0 : error;  // a writer makes it
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        return ERROR_ACCESS_DENIED;  // as opening it says
    }
    // As a writer opens it, once, and never made here.
    StateFile file(CreateFileW(path.text(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? 0 : error;
    }
    UnrecordedNote note{};
    return readFrom(file.handle(), note) == NoteCondition::Newer ? ERROR_UNKNOWN_REVISION : 0;
}
