#include "Notes.h"

#include <cstddef>
#include <cstring>

#include "FileBytes.h"

namespace {

constexpr char kMagic[8] = {'V', 'P', 'O', 'R', 'T', 'N', 'T', '1'};
// Adding a write takes a moment: a holder past this is not waited for.
constexpr DWORD kLockWaitMs = 200;
constexpr uint32_t kFresh = 1, kLostBefore = 2;

struct NoteImage {
    char magic[8];
    uint32_t checksum;  // FNV-1a of the rest
    uint32_t flags;
    NoteBody body;
};
static_assert(sizeof(NoteImage) == 88, "unrecorded.dat's layout");

NoteBody bodyOf(const StateNotes& notes) {
    return {notes.unrecorded, notes.failedAfter, notes.failedError, notes.failedAddress, notes.failedValue,
            notes.failedFile};
}

uint32_t checksumOf(const NoteImage& image) {
    auto bytes = reinterpret_cast<const unsigned char*>(&image);
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < sizeof image; ++i) {
        if (i < offsetof(NoteImage, checksum) || i >= offsetof(NoteImage, checksum) + 4) {
            hash = (hash ^ bytes[i]) * 16777619u;
        }
    }
    return hash ? hash : 1;  // 0 means no file
}

LongPath notePath(const LongPath& folder) { return folder ? folder.child(L"unrecorded.dat") : LongPath{}; }

// The note in `file`, read as it stands.
NoteCondition readFrom(HANDLE file, UnrecordedNote& note) {
    note = UnrecordedNote{};
    uint64_t size = 0;
    if (sizeOf(file, size) != 0) {
        return NoteCondition::Damaged;
    }
    if (size == 0) {
        return NoteCondition::Missing;
    }
    NoteImage image{};
    DWORD got = 0;
    if (readAt(file, 0, &image, sizeof image, got) != 0 || got < sizeof image.magic) {
        return NoteCondition::Damaged;
    }
    // A later version's note, whatever its layout, is theirs to read.
    if (memcmp(image.magic, kMagic, 7) == 0 && image.magic[7] > kMagic[7] && image.magic[7] <= '9') {
        return NoteCondition::Newer;
    }
    if (memcmp(image.magic, kMagic, sizeof kMagic) != 0 || size != sizeof image || got != sizeof image ||
        checksumOf(image) != image.checksum) {
        return NoteCondition::Damaged;
    }
    note.body = image.body;
    note.fresh = image.flags & kFresh;
    note.lostBefore = image.flags & kLostBefore;
    note.stamp = image.checksum;
    return NoteCondition::Whole;
}

DWORD writeTo(HANDLE file, const UnrecordedNote& note) {
    NoteImage image{};
    memcpy(image.magic, kMagic, sizeof kMagic);
    image.flags = (note.fresh ? kFresh : 0) | (note.lostBefore ? kLostBefore : 0);
    image.body = note.body;
    image.checksum = checksumOf(image);
    DWORD error = writeWhole(file, 0, &image, sizeof image);
    return error ? error : cutTo(file, sizeof image);
}

// The note's file, open and locked for as long as the object lives.
struct NoteFile {
    NoteFile(const LongPath& folder, bool write) : file(open(folder, write)) {
        error = file ? file.lock(write, kLockWaitMs) : GetLastError();
    }
    static HANDLE open(const LongPath& folder, bool write) {
        LongPath path = notePath(folder);
        if (!path) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return INVALID_HANDLE_VALUE;
        }
        return openStateFile(path.text(), write);
    }
    StateFile file;
    DWORD error;
};

bool sameWrite(const UnrecordedWrite& a, const UnrecordedWrite& b) { return memcmp(&a, &b, sizeof a) == 0; }

bool sameWrites(const UnrecordedWrites& a, const UnrecordedWrites& b) {
    return a.count == b.count && (a.count == 0 || (sameWrite(a.first, b.first) && sameWrite(a.last, b.last)));
}

}  // namespace

DWORD noteUnrecordedWrite(const LongPath& folder, const UnrecordedWrite& write) {
    NoteFile held(folder, true);
    if (held.error) {
        return held.error;
    }
    HANDLE file = held.file.handle();
    UnrecordedNote note{};
    NoteCondition condition = readFrom(file, note);
    if (condition == NoteCondition::Newer) {
        return ERROR_UNKNOWN_REVISION;
    }
    if (condition != NoteCondition::Whole) {
        // Nothing to add to: what latch.dat has counted is added to this when it is taken.
        note = UnrecordedNote{};
        note.fresh = true;
        note.lostBefore = condition == NoteCondition::Damaged;
    }
    note.body.writes.add(write);
    note.body.failedAfter = write.after;
    note.body.failedError = write.error;
    note.body.failedAddress = write.address;
    note.body.failedValue = write.value;
    note.body.failedFile = write.file;
    return writeTo(file, note);
}

NoteCondition readNote(const LongPath& folder, UnrecordedNote& note) {
    note = UnrecordedNote{};
    NoteFile file(folder, false);
    if (!file.file) {
        return NoteCondition::Missing;  // none, or held for now: taken when it can be read
    }
    // Past the lock's short wait the note is read as it is: its checksum says whether it
    // was caught half written.
    NoteCondition condition = readFrom(file.file.handle(), note);
    note.damaged = condition == NoteCondition::Damaged;
    return condition;
}

bool noteTaken(NoteCondition condition, const UnrecordedNote& note, const StateNotes& notes) {
    if (condition == NoteCondition::Damaged) {
        return false;
    }
    if (condition != NoteCondition::Whole) {
        return true;
    }
    return !note.fresh && !note.lostBefore && note.body.writes.count <= notes.unrecorded.count;
}

uint32_t takeNote(NoteCondition condition, const UnrecordedNote& note, StateNotes& notes) {
    if (condition == NoteCondition::Damaged) {
        return NoteLost;
    }
    if (condition != NoteCondition::Whole || noteTaken(condition, note, notes)) {
        return 0;
    }
    UnrecordedWrites writes = notes.unrecorded;
    if (note.fresh) {
        writes.add(note.body.writes);
    } else {
        writes = note.body.writes;
    }
    if (note.body.failedError) {
        notes.failedAfter = note.body.failedAfter;
        notes.failedError = note.body.failedError;
        notes.failedAddress = note.body.failedAddress;
        notes.failedValue = note.body.failedValue;
        notes.failedFile = note.body.failedFile;
    }
    notes.unrecorded = writes;
    return note.lostBefore ? NoteLost : 0;
}

DWORD keepNoteAlike(const LongPath& folder, const StateNotes& notes, const UnrecordedNote& seen) {
    UnrecordedNote wanted{};
    wanted.body = bodyOf(notes);
    // Nothing ever went unrecorded: no note to keep.
    if (seen.stamp == 0 && !seen.damaged && wanted.body.writes.count == 0) {
        return 0;
    }
    if (seen.stamp && sameWrites(seen.body.writes, wanted.body.writes) && !seen.fresh && !seen.lostBefore &&
        seen.body.failedError == wanted.body.failedError) {
        return 0;
    }
    NoteFile file(folder, true);
    if (file.error) {
        return file.error;
    }
    UnrecordedNote now{};
    NoteCondition condition = readFrom(file.file.handle(), now);
    if (condition == NoteCondition::Newer || (condition == NoteCondition::Whole && now.stamp != seen.stamp)) {
        return 0;
    }
    return writeTo(file.file.handle(), wanted);
}
