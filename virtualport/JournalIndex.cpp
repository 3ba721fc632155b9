#include "JournalIndex.h"

#include "FileBytes.h"

namespace {
DWORD walkChunks(HANDLE journal, uint64_t from, uint64_t to, RecordSink& sink, uint64_t& end, char* chunk,
                 DWORD chunkSize);
}

uint64_t microsecondsOf(const FILETIME& time) {
    return ((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10;
}

JournalFile::~JournalFile() {
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
    }
}

DWORD JournalFile::open(const StateFolder& folder) {
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    size_ = 0;
    if (!folder.path) {
        return folder.error ? folder.error : ERROR_PATH_NOT_FOUND;
    }
    LongPath path = folder.path.child(L"journal.txt");
    if (!path) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    handle_ = openStateFile(path.text(), false);  // a brief hold by another program is waited out
    if (handle_ == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error;
    }
    return sizeOf(handle_, size_);
}

DWORD walkRecords(HANDLE journal, uint64_t from, uint64_t to, RecordSink& sink, uint64_t& end) {
    constexpr DWORD kChunk = 1 << 16;
    auto* chunk = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, kChunk));
    if (!chunk) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD error = walkChunks(journal, from, to, sink, end, chunk, kChunk);
    HeapFree(GetProcessHeap(), 0, chunk);
    return error;
}

namespace {
DWORD walkChunks(HANDLE journal, uint64_t from, uint64_t to, RecordSink& sink, uint64_t& end, char* chunk,
                 DWORD chunkSize) {
    end = from;
    uint64_t at = from;
    bool skipping = false;  // inside a line longer than the chunk: no record
    while (at < to) {
        DWORD want = to - at < chunkSize ? static_cast<DWORD>(to - at) : DWORD{chunkSize};
        DWORD got = 0;
        if (DWORD error = readAt(journal, at, chunk, want, got)) {
            return error;
        }
        if (got == 0) {
            break;  // cut short since it was measured
        }
        DWORD start = 0;
        for (DWORD i = 0; i < got; ++i) {
            if (chunk[i] != '\n') {
                continue;
            }
            DWORD length = i - start;
            if (length > 0 && chunk[i - 1] == '\r') {
                --length;
            }
            JournalRecord record{};
            if (!skipping && parseRecord(chunk + start, length, record) && !sink.take(record, at + start)) {
                return 0;
            }
            skipping = false;
            start = i + 1;
            end = at + start;
        }
        if (!skipping && start < got && at + got == to) {
            // The end of what was asked ends inside a line: a whole record all the same?
            DWORD length = got - start;
            if (chunk[got - 1] == '\r') {
                --length;
            }
            JournalRecord record{};
            if (parseRecord(chunk + start, length, record)) {
                end = to;  // the line end a repair adds later reads as an empty line
                sink.take(record, at + start);
                return 0;
            }
        }
        if (start == 0 && got == chunkSize) {
            skipping = true;  // no line ending in a whole chunk
            start = got;
        } else if (start == 0) {
            break;  // only a line still being written
        }
        at += start;
    }
    return 0;
}
}  // namespace

JournalIndex::~JournalIndex() { clear(); }

void JournalIndex::clear() {
    if (blocks_) {
        HeapFree(GetProcessHeap(), 0, blocks_);
    }
    blocks_ = nullptr;
    count_ = capacity_ = 0;
    end_ = 0;
    placing_ = {};
}

bool JournalIndex::add(const JournalRecord& record, uint64_t lineOffset) {
    if (record.address != address_) {
        return true;
    }
    Placing placed = placing_;
    uint64_t time = placed.place(microsecondsOf(record.time));
    Block* last = count_ ? &blocks_[count_ - 1] : nullptr;
    if (!last || last->records == kBlockRecords) {
        uint8_t before = last ? last->after : record.value;  // read before the blocks may move
        if (count_ == capacity_) {
            uint32_t capacity = capacity_ ? capacity_ * 2 : 64;
            void* grown = blocks_ ? HeapReAlloc(GetProcessHeap(), 0, blocks_, capacity * sizeof(Block))
                                  : HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(Block));
            if (!grown) {
                return false;
            }
            blocks_ = static_cast<Block*>(grown);
            capacity_ = capacity;
        }
        blocks_[count_] = {lineOffset, time, time, before, before, before, static_cast<uint8_t>(~before), 0};
        last = &blocks_[count_++];
    }
    last->lastTime = time;
    last->after = record.value;
    last->high |= record.value;
    last->low |= static_cast<uint8_t>(~record.value);
    last->records += 1;
    placing_ = placed;  // only once the write is in
    return true;
}

class IndexSink final : public RecordSink {
public:
    explicit IndexSink(JournalIndex& index) : index_(index) {}
    bool take(const JournalRecord& record, uint64_t lineOffset) override {
        full_ = !index_.add(record, lineOffset);
        return !full_;
    }
    bool full_ = false;

private:
    JournalIndex& index_;
};

DWORD JournalIndex::update(const JournalFile& journal, uint16_t address, uint64_t most) {
    if (journal.size() < end_ || address != address_) {
        clear();  // cut back by a repair: read it again
        address_ = address;
    }
    IndexSink sink(*this);
    uint64_t end = end_;
    uint64_t to = journal.size() - end_ > most ? end_ + most : journal.size();
    DWORD error = walkRecords(journal.handle(), end_, to, sink, end);
    end_ = end;
    return error ? error : sink.full_ ? ERROR_NOT_ENOUGH_MEMORY : 0;
}

uint32_t JournalIndex::blockAt(uint64_t time) const {
    uint32_t low = 0, high = count_;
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
