#pragma once

#include <windows.h>

#include <cstdint>

#include "Journal.h"
#include "StateFolder.h"

// Reading journal.txt while writers go on: opened for reading with every kind of sharing
// and without the port's lock, so no writer ever waits for a reader. A reader takes the
// whole lines that were there when it looked and leaves a line still being written alone.

uint64_t microsecondsOf(const FILETIME& time);

// Where a trace puts each write of the register, in journal order: at its own time when
// that is later than the write before it, else 1 us after the write before. Writes that
// share a millisecond, or whose clock went back, each keep a step of their own.
struct Placing {
    uint64_t last = 0;     // microseconds of the write before
    uint64_t moved = 0;    // writes put 1 us after the write before
    uint64_t writes = 0;
    uint64_t place(uint64_t own) {
        if (writes++ > 0 && own <= last) {
            own = last + 1;
            moved += 1;
        }
        last = own;
        return own;
    }
};

class JournalFile {
public:
    JournalFile() = default;
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;
    ~JournalFile();

    // 0, or why the folder's journal cannot be opened (ERROR_FILE_NOT_FOUND: there is none).
    DWORD open(const StateFolder& folder);
    HANDLE handle() const { return handle_; }
    uint64_t size() const { return size_; }  // when it was opened

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    uint64_t size_ = 0;
};

// Walks the whole lines between `from` and `to`, calling `take(record, lineOffset)` for each
// record; `take` returns false to stop there. A last piece without its line end that is a
// whole record counts, as replay counts it; any other piece is a line still being written.
// `end` becomes the offset after the last line (or record) walked. Returns 0 or the read's
// error.
class RecordSink {
public:
    virtual bool take(const JournalRecord& record, uint64_t lineOffset) = 0;

protected:
    ~RecordSink() = default;
};
DWORD walkRecords(HANDLE journal, uint64_t from, uint64_t to, RecordSink& sink, uint64_t& end);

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
        uint8_t before;      // the register before its first record
        uint8_t after;       // ... after its last
        uint8_t high;        // lines high at some time within it, `before` included
        uint8_t low;
        uint32_t records;
    };

    JournalIndex() = default;
    JournalIndex(const JournalIndex&) = delete;
    JournalIndex& operator=(const JournalIndex&) = delete;
    ~JournalIndex();

    // Takes in what was added to the journal since the last call, `most` bytes of it at a
    // time; starts again when the journal is shorter than what was read. Returns 0 or the
    // read's error.
    DWORD update(const JournalFile& journal, uint16_t address, uint64_t most = UINT64_MAX);

    uint32_t blocks() const { return count_; }
    const Block& block(uint32_t i) const { return blocks_[i]; }
    uint64_t end() const { return end_; }  // offset after the last whole line taken in
    bool empty() const { return count_ == 0; }
    uint64_t firstTime() const { return blocks_[0].firstTime; }
    uint64_t lastTime() const { return blocks_[count_ - 1].lastTime; }
    // The first block whose last time is at or after `time` (blocks() when there is none).
    uint32_t blockAt(uint64_t time) const;
    // Offset where block `i` ends.
    uint64_t blockEnd(uint32_t i) const { return i + 1 < count_ ? blocks_[i + 1].offset : end_; }

private:
    void clear();
    bool add(const JournalRecord& record, uint64_t lineOffset);
    friend class IndexSink;

    Block* blocks_ = nullptr;
    uint32_t count_ = 0, capacity_ = 0;
    uint64_t end_ = 0;
    uint16_t address_ = 0;
    Placing placing_;
};
