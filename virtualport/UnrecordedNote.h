#pragma once

#include <windows.h>

#include <cstdint>

#include "PortState.h"
#include "StateFolder.h"

// unrecorded.dat: the writes that could not be recorded, kept in a small file of its own in
// the state folder, so that a write that cannot reach latch.dat (held by another program,
// or the port's lock held) is still noted where the monitor and later writers find it,
// even when its process never writes again. It is opened sharing everything and has its
// own checksum and lock.
//
// The design: a note counted by its identity and serial, never by comparing counts.
// - The note has an identity of its own, made when it is begun and new whenever it is
//   begun again (it was missing or could not be read), and a serial: how many writes were
//   noted in it. Noting a write adds one to the serial; nothing else ever lowers it.
// - latch.dat keeps the total of unrecorded writes itself, and which note it took from
//   and through which serial (LatchNotes::taken).
// - Taking the note in: the same identity adds serial - taken, another identity adds the
//   whole serial; then taken = (identity, serial). Taking is idempotent: taking the same
//   note again adds nothing, so it never needs unrecorded.dat rewritten, and a note that
//   cannot be rewritten (a backup holding it) is never counted twice, however often and in
//   whatever order writers, readers and the monitor look. A writer killed between the two
//   files leaves either the note not yet taken or taken, never half.
// - Every write that cannot be recorded is noted here first when it can be, then taken
//   into latch.dat; when this file cannot be written it goes to latch.dat alone, and when
//   neither can be, it waits in its process and goes to latch.dat with its next write.
// - Apart from the count, the note carries latch.dat's own total outside it (`carried`),
//   as the last writer that had both files saw it. It plays no part in taking: it is what
//   a latch.dat rebuilt after damage, counting nothing, starts from, so that a bad
//   latch.dat does not cost the count. It is only ever too small, never counted twice.
// An older version's note (VPORTNT1) is read as a note whose identity is its first write;
// one that repeated latch.dat's count is taken by count once, beside an older latch.dat.

struct UnrecordedNote {
    uint64_t identity;
    UnrecordedWrites own;      // the writes noted in this note: own.count is its serial
    UnrecordedWrites carried;  // latch.dat's unrecorded writes outside this note
    bool lostBefore;           // begun where a note could not be read
    bool mirror;               // an older version's note repeating latch.dat's count
    bool older;                // in an older layout
    uint32_t stamp;            // of the bytes as read: tells a note changed since
};

// Busy: held by another program, or being written; looked at again later.
enum class NoteCondition { Missing, Whole, Damaged, Newer, Busy };

// The folder's note as it stands, read under its lock, changing nothing. A holder of the
// file is not waited for: the note is taken when it can be read.
NoteCondition readUnrecordedNote(const LongPath& folder, UnrecordedNote& note);

// Whether taking a whole note would leave `notes` as they are: no writes to add, no count to
// start from and no loss to say.
bool nothingToTake(const UnrecordedNote& note, const LatchNotes& notes);
// Takes the note into latch.dat's `notes`, `recordedThrough` being the last recorded write.
// Returns what was wrong with the note as a repair's finding (NoteLost), 0 when nothing.
uint32_t takeIntoLatchNotes(NoteCondition condition, const UnrecordedNote& note, uint64_t recordedThrough,
                            LatchNotes& notes);

// Notes `writes` (in order, after the note's) in the folder's note, begun afresh where there
// is none or it cannot be read; `latch`, when the writer has latch.dat, gives the note its
// carried count. `written` is the note as written. A later version's note is left as it is
// (ERROR_UNKNOWN_REVISION). The system's error code, 0 when it is noted.
DWORD addToUnrecordedNote(const LongPath& folder, const UnrecordedWrites& writes, const LatchNotes* latch,
                          UnrecordedNote& written);

// After latch.dat's `notes` were written: makes the note carry latch.dat's count, and puts a
// fresh note in place of one that was damaged, when it is still the note read as `seen`.
// Never waits for a holder. The system's error code, 0 when there was nothing to do or it is done.
DWORD refreshUnrecordedNote(const LongPath& folder, const LatchNotes& notes, NoteCondition condition,
                            const UnrecordedNote& seen);

// Why a writer could not open unrecorded.dat at this moment (0: it could, or it can be made).
DWORD unrecordedWriteError(const LongPath& folder);
