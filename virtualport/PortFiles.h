#pragma once

#include <windows.h>

#include <cstdint>

#include "PortState.h"
#include "StateFile.h"
#include "StateFolder.h"

// The virtual port's state folder as a whole: journal.txt is the record, latch.dat is
// derived from it. Writers hold an exclusive lock, readers a shared one. A writer first
// repairs what it finds damaged, then writes the journal line and then the latch; a write
// that cannot be recorded in both leaves both as they were and says why in latch.dat.

struct WriteOutcome {
    bool recorded;
    DWORD error;  // why not
    // When it was not recorded: the port's recorded writes, when the writer could read
    // latch.dat and the journal through (else portWritesKnown is false).
    uint32_t portWrites;
    bool portWritesKnown;
};

// Records one write to a port in the folder's state. Another program's brief hold of a
// file or of the lock is waited out, within the call's deadline (see CallDeadline) but a
// share of it kept for noting the write; past it the write is not recorded, and is noted
// in unrecorded.dat, or latch.dat when that cannot be written, so that no loss goes
// unsaid. A later version's latch.dat or unrecorded.dat is left as it is, and so is
// everything beside it.
WriteOutcome recordWrite(const StateFolder& folder, uint16_t address, uint8_t value);

// Out32's write: recordWrite, and in a burst of this process's writes the files' handles
// lent from one write to the next (see PortFiles.cpp), let go when it is quiet.
WriteOutcome recordOwnWrite(const StateFolder& folder, uint16_t address, uint8_t value);
// Closes what recordOwnWrite keeps, when the library is unloaded.
void letGoOfKeptFiles();

// The state as a reader sees it, changing nothing.
struct PortView {
    PortState state;        // the latches, in agreement with the journal
    uint32_t unrepaired;    // a repair's findings (LatchMissing...): damage seen and worked around, not yet repaired
    uint32_t unreadableLines;
    DWORD folderError;      // the folder cannot be used
    DWORD latchError;       // latch.dat cannot be opened
    bool newerLayout;       // latch.dat or unrecorded.dat is a later version's: writes are not recorded
    bool noteApart;         // unrecorded.dat has writes latch.dat has not taken yet
    bool noteBusy;          // unrecorded.dat could not be read just now: held, or being written
    bool lockBusy;          // the port's lock could not be had within the reader's wait
    // ... and what was read without it did not agree: a writer is in the middle of a write.
    // Nothing is called damaged; look again.
    bool beingWritten;
    bool cutShort;          // the journal could not be read through (time, memory or a read error)
};

// Waits at most `lockWaitMs` for a writer that holds the lock, then reads without it.
// Writes noted in unrecorded.dat and not yet in latch.dat are in the view's notes.
void readPorts(const StateFolder& folder, PortView& view, DWORD lockWaitMs = kCallLockWaitMs);

// Why a writer could not open unrecorded.dat at this moment (0: it could, or can make it).
DWORD unrecordedWriteError(const StateFolder& folder);

// Why a writer could not open latch.dat at this moment (0: it could), found by opening it for
// reading and writing, sharing deletion and never making it, and closing it again. A write
// that fails there cannot be recorded; it is noted in unrecorded.dat when that can be written.
DWORD latchWriteError(const StateFolder& folder);

// Brings what unrecorded.dat noted into a whole latch.dat, when it has not been taken yet:
// the writers that noted it may be gone, the hold that kept them out over. The monitor's:
// it waits for the port's lock as the monitor's looks do.
enum class NoteInLatch { Already, Now, Waiting };
NoteInLatch recordNoteInLatch(const StateFolder& folder);
