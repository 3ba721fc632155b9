#pragma once

#include <windows.h>

#include <cstdint>

#include "PortState.h"
#include "StateFolder.h"

// The virtual port's state folder as a whole: journal.txt is the record, latch.dat is
// derived from it. Writers hold an exclusive lock, readers a shared one. A writer first
// repairs what it finds damaged, then writes the journal line and then the latch; a write
// that cannot be recorded in both leaves both as they were and says why in latch.dat.

struct WriteOutcome {
    bool recorded;
    DWORD error;  // why not
};

// Records one write to a port in the folder's state. Another program's brief hold of a
// file is waited out; a lock held longer than about 2 s, or a file held longer than about
// 1.4 s, is not: the write is then not recorded, and noted in latch.dat (by the next write
// that reaches it, when this one cannot), so that no loss goes unsaid.
WriteOutcome recordWrite(const StateFolder& folder, uint16_t address, uint8_t value);

// The state as a reader sees it, changing nothing.
struct PortView {
    PortState state;        // the latches, in agreement with the journal
    uint32_t unrepaired;    // Finding bits: damage seen and worked around, not yet repaired
    uint32_t unreadableLines;
    DWORD folderError;      // the folder cannot be used
    DWORD latchError;       // latch.dat cannot be opened
};

// Waits at most `lockWaitMs` for a writer that holds the lock, then reads without it.
void readPorts(const StateFolder& folder, PortView& view, DWORD lockWaitMs = 2000);

// Why a writer could not open latch.dat at this moment (0: it could), found by opening it
// as a writer does and closing it again. A write that fails there cannot be noted anywhere.
DWORD latchWriteError(const StateFolder& folder);
