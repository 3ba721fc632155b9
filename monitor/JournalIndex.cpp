#include "JournalIndex.h"

#include <cstring>

#include "StateFile.h"

void JournalIndex::clear() {
    if (end_ || blocks_.count()) {
        starts_ += 1;
    }
    blocks_.clear();
    end_ = 0;
    lines_ = 0;
    placing_ = {};
    identity_ = {};
    firstLength_ = 0;
}

bool JournalIndex::add(const JournalRecord& record, uint64_t lineOffset) {
    if (record.address != address_) {
        return true;
    }
    Placing placed = placing_;
    uint64_t time = placed.place(microsecondsOf(record.time));
    uint16_t lines = afterWrite(lines_, record.value);
    Block* last = blocks_.count() ? &blocks_[blocks_.count() - 1] : nullptr;
    if (!last || last->records == kBlockRecords) {
        // Before the first write: its own value, WR low.
        uint16_t before = last ? last->after : record.value;  // read before the blocks may move
        if (!blocks_.push({lineOffset, time, time, before, before, before, static_cast<uint16_t>(~before), 0})) {
            return false;
        }
        last = &blocks_[blocks_.count() - 1];
    }
    last->lastTime = time;
    last->after = lines;
    last->high |= lines;
    last->low |= static_cast<uint16_t>(~lines);
    last->records += 1;
    placing_ = placed;  // only once the write is in
    lines_ = lines;
    return true;
}

class IndexSink final : public LineSink {
public:
    explicit IndexSink(JournalIndex& index) : index_(index) {}
    bool record(const JournalRecord& record, uint64_t lineOffset) override {
        full_ = !index_.add(record, lineOffset);
        return !full_;
    }
    bool full_ = false;

private:
    JournalIndex& index_;
};

bool JournalIndex::sameJournal(const JournalFile& journal) const {
    if (end_ == 0) {
        return true;  // nothing taken in yet
    }
    if (!(journal.identity() == identity_) || journal.size() < end_) {
        return false;
    }
    char first[sizeof first_];
    DWORD got = 0;
    return readAt(journal.handle(), 0, first, firstLength_, got) == 0 && got == firstLength_ &&
           memcmp(first, first_, firstLength_) == 0;
}

DWORD JournalIndex::update(const JournalFile& journal, uint16_t address, uint64_t most) {
    if (address != address_ || !sameJournal(journal)) {
        clear();  // another journal, or cut back by a repair: read it again
        address_ = address;
    }
    identity_ = journal.identity();
    IndexSink sink(*this);
    uint64_t to = journal.size() - end_ > most ? end_ + most : journal.size();
    bool fresh = end_ == 0;
    LineWalk walk = walkJournal(journal.handle(), end_, to, sink);
    end_ = walk.end;
    if (fresh && end_ > 0) {
        // Its first line, to know it again: as much of it as a record holds.
        DWORD got = 0;
        DWORD error = readAt(journal.handle(), 0, first_, sizeof first_, got);
        const void* newline = memchr(first_, '\n', got);
        firstLength_ = error ? 0 : newline ? static_cast<DWORD>(static_cast<const char*>(newline) - first_) + 1 : got;
    }
    return walk.error ? walk.error : sink.full_ ? ERROR_NOT_ENOUGH_MEMORY : 0;
}

uint32_t JournalIndex::blockAt(uint64_t time) const {
    uint32_t low = 0, high = blocks_.count();
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        if (blocks_[middle].lastTime < time) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}
