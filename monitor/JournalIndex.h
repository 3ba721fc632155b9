#pragma once

#include <windows.h>

#include <cstdint>

#include "HeapList.h"
#include "Journal.h"
#include "JournalFile.h"
#include "TraceRules.h"

// What the diagram needs to draw any stretch of a journal of any length: the records of the
// data register in blocks of a fixed number, each with its place in the file, its first and
// last time and which lines were high or low in it. A stretch narrower than a pixel comes
// from a block's summary; only blocks wider than that are read again.
class JournalIndex {
public:
    static constexpr uint32_t kBlockRecords = 512;

    struct Block {
        uint64_t offset;     // of its first record's line
        uint64_t firstTime;  // microseconds as placed (Placing), after the block before it
        uint64_t lastTime;
        uint16_t before;     // D0-D7 and WR before its first record
        uint16_t after;      // ... after its last
        uint16_t high;       // lines high at some time within it, `before` included
        uint16_t low;
        uint32_t records;
    };

    JournalIndex() = default;
    JournalIndex(const JournalIndex&) = delete;
    JournalIndex& operator=(const JournalIndex&) = delete;

    // Takes in what was added to the journal since the last call, `most` bytes of it at a
    // time. Starts again with another journal: another file (deleted and made again,
    // replaced), another first line, or one shorter than what was read. Returns 0 or the
    // read's error.
    DWORD update(const JournalFile& journal, uint16_t address, uint64_t most = UINT64_MAX);
    // No journal: no writes.
    void clear();

    uint32_t blocks() const { return blocks_.count(); }
    const Block& block(uint32_t i) const { return blocks_[i]; }
    uint64_t end() const { return end_; }  // offset after the last whole line taken in
    uint32_t starts() const { return starts_; }  // how many times it started again
    bool empty() const { return blocks_.count() == 0; }
    uint64_t firstTime() const { return blocks_[0].firstTime; }
    uint64_t lastTime() const { return blocks_[blocks_.count() - 1].lastTime; }
    // The first block whose last time is at or after `time` (blocks() when there is none).
    uint32_t blockAt(uint64_t time) const;
    // Offset where block `i` ends.
    uint64_t blockEnd(uint32_t i) const { return i + 1 < blocks_.count() ? blocks_[i + 1].offset : end_; }

private:
    bool add(const JournalRecord& record, uint64_t lineOffset);
    bool sameJournal(const JournalFile& journal) const;
    friend class IndexSink;

    HeapList<Block> blocks_{64};
    uint64_t end_ = 0;
    uint32_t starts_ = 0;
    uint16_t address_ = 0;
    uint16_t lines_ = 0;  // after the last record taken in
    Placing placing_;
    // Which journal this is: the file, and its first line (as much of it as a record holds).
    FileIdentity identity_;
    char first_[kLongestRecordLine];
    DWORD firstLength_ = 0;
};
