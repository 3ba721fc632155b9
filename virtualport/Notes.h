#pragma once

#include <windows.h>

#include <cstdint>

#include "PortState.h"
#include "StateFolder.h"

// unrecorded.dat: the writes that could not be recorded, kept in a small file of its own in
// the state folder, so that a write that cannot reach latch.dat (held by another program,
// or the port's lock held) is still noted where the monitor and later writers find it,
// even when its process never writes again. It is opened sharing everything, so the same
// hold that keeps latch.dat away rarely keeps it away too; it has its own checksum, so a
// bad latch.dat does not cost the note and a bad note does not cost the latches.
//
// It holds every unrecorded write since latch.dat was made, as latch.dat's own note does:
// the two are kept alike by each writer, and whichever has counted more is the newer. So
// a writer that dies between writing one and the other loses nothing and counts nothing
// twice. Only a note begun where none could be read is added to latch.dat's instead; such
// a note taken by a writer that then dies is counted twice, which says too much rather
// than too little.

// What the note keeps, as latch.dat's notes keep it.
struct NoteBody {
    UnrecordedWrites writes;
    // The last write that could not be recorded, while no later one was (error 0: none).
    uint64_t failedAfter;
    uint32_t failedError;
    uint16_t failedAddress;
    uint8_t failedValue;
    FailedFile failedFile;
};

struct UnrecordedNote {
    NoteBody body;
    // Begun afresh where no note could be read: its writes come on top of latch.dat's.
    bool fresh;
    bool lostBefore;  // ... because the note there could not be read
    uint32_t stamp;   // the file's checksum as read, 0 when there was none
    bool damaged;     // the file was there but did not check
};

enum class NoteCondition { Missing, Whole, Damaged, Newer };

// Adds `write` to the folder's note. The system's error code, 0 when it is noted.
DWORD noteUnrecordedWrite(const LongPath& folder, const UnrecordedWrite& write);

// The folder's note as it stands, changing nothing.
NoteCondition readNote(const LongPath& folder, UnrecordedNote& note);

// Takes into `notes` (latch.dat's) what the note knows and they do not. Returns the Finding
// bits for what was wrong with the note (NoteLost), 0 when nothing.
uint32_t takeNote(NoteCondition condition, const UnrecordedNote& note, StateNotes& notes);

// Whether latch.dat's `notes` already say all that `note` does.
bool noteTaken(NoteCondition condition, const UnrecordedNote& note, const StateNotes& notes);

// Makes the folder's note say what latch.dat's `notes` say, when it does not already and is
// still the note read as `seen`: one added since is left for the next writer to take, and a
// note of a newer version is left alone. The system's error code, 0 when it is done.
DWORD keepNoteAlike(const LongPath& folder, const StateNotes& notes, const UnrecordedNote& seen);
