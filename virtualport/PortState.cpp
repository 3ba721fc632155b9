#include "PortState.h"

#include <cstddef>
#include <cstring>

#include "Checksum.h"
#include "LayoutMark.h"
#include "StateFile.h"

namespace {

// Layout 4 (LayoutMark.h) added the note of unrecorded.dat taken and a version mark one
// flipped bit cannot turn into another version. VPORTST3 added the unrecorded writes and
// the latches' own sum, so that a write need not rewrite or hash every latch. Both older
// layouts still read.
constexpr uint32_t kMostPorts = 65536;
constexpr uint32_t kLinearLookUp = 16;  // ports looked for one by one, below an index's cost

struct Header {
    char magic[8];
    uint16_t version, versionCheck;
    uint32_t checksum;  // FNV-1a of the header but this field
    uint64_t sequence;
    uint64_t journalBytes;
    LatchNotes notes;
    uint32_t count;
    uint32_t latchSum;  // the sum of every latch's hash: see latchHash
};
static_assert(sizeof(PortLatch) == 16 && sizeof(UnrecordedWrites) == 56 && sizeof(LatchNotes) == 104 &&
                  sizeof(Header) == 144 && offsetof(Header, notes) == 32,
              "latch.dat's layout");

// The notes again, apart from the header and with a check of their own, so that one
// damaged byte anywhere in latch.dat costs neither the count of unrecorded writes nor what
// a repair found: a write that could not be recorded on a full disk may be noted nowhere
// else.
struct NotesCopy {
    uint32_t checksum;  // FNV-1a of the rest
    uint32_t reserved;
    LatchNotes notes;
};
static_assert(sizeof(NotesCopy) == 112, "latch.dat's copy of the notes");

// VPORTST3: the notes without the note taken, the count before the sequence, the latches
// after 128 bytes.
struct HeaderOf3 {
    char magic[8];
    uint32_t checksum;
    uint32_t count;
    uint64_t sequence;
    uint64_t journalBytes;
    unsigned char notes[88];
    uint32_t latchSum;
    uint32_t reserved;
};
static_assert(sizeof(HeaderOf3) == 128, "VPORTST3's layout");
// VPORTST2: the same first 64 bytes without the unrecorded writes, the latches after them,
// and FNV-1a of the whole file but its checksum.
constexpr size_t kHeaderOf2Bytes = 64;
constexpr size_t kOldNotesBytes = offsetof(LatchNotes, unrecorded);

constexpr size_t kImageHeaderBytes = sizeof(Header) + sizeof(NotesCopy);

size_t headerBytesOf(uint16_t version) {
    return version == 2 ? kHeaderOf2Bytes : version == 3 ? sizeof(HeaderOf3) : kImageHeaderBytes;
}

// latch.dat's checksums: the header's, unless another image and field are named.
uint32_t checksumOf(const void* image, size_t bytes, size_t field = offsetof(Header, checksum)) {
    return checksumBesideField(image, bytes, field);
}

// A latch's hash, with its slot, a word at a time: summed over the latches it finds any
// damage a checksum of the bytes would, and one changed latch changes it by its own part.
uint32_t latchHash(uint32_t slot, const PortLatch& latch) {
    uint32_t words[4];
    memcpy(words, &latch, sizeof words);
    uint32_t hash = (slot + 1) * 0x9E3779B1u;
    for (uint32_t word : words) {
        hash = (hash ^ word) * 0x01000193u;
        hash ^= hash >> 15;
    }
    hash *= 0x85EBCA6Bu;
    return hash ^ (hash >> 13);
}

}  // namespace

void UnrecordedWrites::add(const UnrecordedWrite& write) {
    if (count == 0) {
        first = write;
    }
    last = write;
    count += 1;
}

void UnrecordedWrites::add(const UnrecordedWrites& more) {
    if (more.count == 0) {
        return;
    }
    if (count == 0) {
        first = more.first;
    }
    last = more.last;
    count += more.count;
}

struct PortState::Image {
    Header header;
    NotesCopy copy;  // the latches follow
    PortLatch* latches() { return reinterpret_cast<PortLatch*>(this + 1); }
};

namespace {

size_t imageBytes(uint32_t count) { return kImageHeaderBytes + count * sizeof(PortLatch); }
// A write this long costs about what a short one does.
constexpr size_t kOneWriteBytes = 4096;

uint32_t copyChecksumOf(const NotesCopy& copy) { return checksumOf(&copy, sizeof copy, offsetof(NotesCopy, checksum)); }

// What survives of the notes of a file in the current layout, whatever else is damaged:
// the header's when it checks, else their copy's.
bool survivingNotes(const unsigned char* bytes, DWORD got, LatchNotes& notes) {
    Header header;
    NotesCopy copy;
    if (got >= sizeof header) {
        memcpy(&header, bytes, sizeof header);
        if (checksumOf(&header, sizeof header) == header.checksum) {
            notes = header.notes;
            return true;
        }
    }
    if (got >= sizeof header + sizeof copy) {
        memcpy(&copy, bytes + sizeof header, sizeof copy);
        if (copyChecksumOf(copy) == copy.checksum) {
            notes = copy.notes;
            return true;
        }
    }
    return false;
}

uint32_t latchSumOf(const PortLatch* latches, uint32_t count) {
    uint32_t sum = 0;
    for (uint32_t slot = 0; slot < count; ++slot) {
        sum += latchHash(slot, latches[slot]);
    }
    return sum;
}

}  // namespace

PortState::~PortState() {
    if (image_) {
        HeapFree(GetProcessHeap(), 0, image_);
    }
    if (index_) {
        HeapFree(GetProcessHeap(), 0, index_);
    }
}

bool PortState::reserve(uint32_t count) {
    if (count > kMostPorts) {
        return false;
    }
    size_t bytes = imageBytes(count ? count : 1);
    if (image_ && HeapSize(GetProcessHeap(), 0, image_) >= bytes) {
        return true;
    }
    // Room to grow by half again: a replay adds ports one at a time.
    size_t room = image_ ? imageBytes(count + count / 2 + 1) : bytes;
    void* grown = image_ ? HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, image_, room)
                         : HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, room);
    if (!grown) {
        return false;
    }
    image_ = static_cast<Image*>(grown);
    return true;
}

void PortState::forgetIndex() {
    indexed_ = false;
    fromFile_ = false;
    changedCount_ = 0;
}

namespace {
const LatchNotes kNoNotes{};
}  // namespace

uint64_t PortState::sequence() const { return image_ ? image_->header.sequence : 0; }
uint64_t PortState::journalBytes() const { return image_ ? image_->header.journalBytes : 0; }
uint32_t PortState::count() const { return image_ ? image_->header.count : 0; }
const PortLatch* PortState::latches() const { return image_ ? image_->latches() : nullptr; }
const LatchNotes& PortState::notes() const { return image_ ? image_->header.notes : kNoNotes; }

void PortState::setSequence(uint64_t sequence) {
    if (image_ || reserve(0)) {
        image_->header.sequence = sequence;
    }
}

void PortState::setJournalBytes(uint64_t bytes) {
    if (image_ || reserve(0)) {
        image_->header.journalBytes = bytes;
    }
}

LatchNotes& PortState::notes() {
    static LatchNotes lost;  // only when memory ran out
    return image_ || reserve(0) ? image_->header.notes : lost;
}

const PortLatch* PortState::find(uint16_t address) const {
    uint32_t count = this->count();
    if (count <= kLinearLookUp) {
        for (uint32_t i = 0; i < count; ++i) {
            if (image_->latches()[i].address == address) {
                return &image_->latches()[i];
            }
        }
        return nullptr;
    }
    if (!indexed_) {
        if (!index_) {
            index_ = static_cast<uint32_t*>(HeapAlloc(GetProcessHeap(), 0, kMostPorts * sizeof(uint32_t)));
        }
        if (!index_) {
            for (uint32_t i = 0; i < count; ++i) {  // no memory for the index: slowly, but right
                if (image_->latches()[i].address == address) {
                    return &image_->latches()[i];
                }
            }
            return nullptr;
        }
        memset(index_, 0, kMostPorts * sizeof(uint32_t));
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t& entry = index_[image_->latches()[i].address];
            entry = entry ? entry : i + 1;  // a file with a port twice: the first, as before
        }
        indexed_ = true;
    }
    uint32_t slot = index_[address];
    return slot ? &image_->latches()[slot - 1] : nullptr;
}

void PortState::changing(uint32_t slot) {
    if (!fromFile_) {
        return;
    }
    for (uint32_t i = 0; i < changedCount_ && i < kMostChanged; ++i) {
        if (changed_[i] == slot) {
            return;
        }
    }
    if (changedCount_ < kMostChanged) {
        changed_[changedCount_] = slot;
        // Its old part of the sum goes now; its new part is added when it is written.
        if (slot < count()) {
            image_->header.latchSum -= latchHash(slot, image_->latches()[slot]);
        }
    }
    changedCount_ += 1;
}

PortLatch* PortState::findOrAdd(uint16_t address) {
    if (auto found = find(address)) {
        auto slot = static_cast<uint32_t>(found - image_->latches());
        changing(slot);
        return &image_->latches()[slot];
    }
    uint32_t count = this->count();
    if (!reserve(count + 1)) {
        return nullptr;
    }
    changing(count);
    image_->header.count = count + 1;
    image_->latches()[count] = PortLatch{address, 0, 0, 0, {}};
    if (indexed_) {
        index_[address] = count + 1;
    }
    return &image_->latches()[count];
}

void PortState::dropLast() {
    if (count() > 0) {
        image_->header.count -= 1;
        if (indexed_) {
            uint32_t& entry = index_[image_->latches()[image_->header.count].address];
            entry = entry == image_->header.count + 1 ? 0 : entry;
        }
    }
}

bool PortState::copy(const PortState& other) {
    clear();
    if (!other.image_) {
        return true;
    }
    if (!reserve(other.count())) {
        return false;
    }
    memcpy(image_, other.image_, imageBytes(other.count()));
    return true;
}

void PortState::swap(PortState& other) {
    auto trade = [](auto& a, auto& b) {
        auto kept = a;
        a = b;
        b = kept;
    };
    trade(image_, other.image_);
    trade(index_, other.index_);
    trade(indexed_, other.indexed_);
    trade(fromFile_, other.fromFile_);
    for (uint32_t i = 0; i < kMostChanged; ++i) {
        trade(changed_[i], other.changed_[i]);
    }
    trade(changedCount_, other.changedCount_);
    trade(fileCount_, other.fileCount_);
}

bool PortState::headerIs(const void* bytes) const {
    static_assert(sizeof(Header) == kHeaderBytes, "latch.dat's header");
    return image_ && memcmp(&image_->header, bytes, sizeof(Header)) == 0;
}

bool PortState::sameLatches(const PortState& other) const {
    if (count() != other.count() || sequence() != other.sequence()) {
        return false;
    }
    for (uint32_t i = 0; i < count(); ++i) {
        const PortLatch& mine = image_->latches()[i];
        const PortLatch* theirs = other.find(mine.address);
        if (!theirs || memcmp(&mine, theirs, sizeof mine) != 0) {
            return false;
        }
    }
    return true;
}

void PortState::takeLatches(PortState& other) {
    LatchNotes kept = notes();
    uint64_t bytes = journalBytes();
    Image* taken = other.image_;
    other.image_ = nullptr;
    if (image_) {
        HeapFree(GetProcessHeap(), 0, image_);
    }
    image_ = taken;
    uint32_t* index = other.index_;
    other.index_ = index_;
    index_ = index;
    indexed_ = other.indexed_;
    other.indexed_ = false;
    fromFile_ = false;
    changedCount_ = 0;
    notes() = kept;
    setJournalBytes(bytes);
}

void PortState::clear() {
    if (image_) {
        memset(&image_->header, 0, sizeof image_->header);
    }
    forgetIndex();
}

LatchCondition PortState::read(HANDLE file) {
    clear();
    uint64_t size = 0;
    if (sizeOf(file, size) != 0) {
        return LatchCondition::Damaged;
    }
    if (size == 0) {
        return LatchCondition::Missing;
    }
    unsigned char first[kImageHeaderBytes];
    DWORD got = 0;
    if (readAt(file, 0, first, sizeof first, got) != 0) {
        return LatchCondition::Damaged;
    }
    uint16_t version = layoutVersion(kLatchLayouts, first, got);
    if (kLatchLayouts.later(version)) {
        return LatchCondition::Newer;
    }
    LatchNotes notes{};
    bool notesSurvive = survivingNotes(first, got, notes);
    auto damaged = [&] {
        clear();
        if (notesSurvive && (image_ || reserve(0))) {
            image_->header.notes = notes;
        }
        return LatchCondition::Damaged;
    };
    uint32_t count = 0;
    size_t headerBytes = headerBytesOf(version);
    memcpy(&count, first + (version == kLatchLayouts.current ? offsetof(Header, count) : offsetof(HeaderOf3, count)), sizeof count);
    if (version == 0 || got < headerBytes || count > kMostPorts || size != headerBytes + count * sizeof(PortLatch) ||
        !reserve(count)) {
        return damaged();
    }
    // An older layout is read so that its latches land where the current one has them.
    char* into = reinterpret_cast<char*>(image_) + (kImageHeaderBytes - headerBytes);
    auto bytes = static_cast<DWORD>(size);
    bool whole = readAt(file, 0, into, bytes, got) == 0 && got == bytes;
    HeaderOf3 old{};
    memcpy(&old, into, headerBytes < sizeof old ? headerBytes : sizeof old);
    if (whole && version == 2) {
        whole = checksumOf(into, bytes, offsetof(HeaderOf3, checksum)) == old.checksum;
    } else if (whole && version == 3) {
        whole = checksumOf(&old, sizeof old, offsetof(HeaderOf3, checksum)) == old.checksum &&
                latchSumOf(image_->latches(), count) == old.latchSum;
    } else if (whole) {
        whole = checksumOf(&image_->header, sizeof(Header)) == image_->header.checksum &&
                copyChecksumOf(image_->copy) == image_->copy.checksum &&
                latchSumOf(image_->latches(), count) == image_->header.latchSum;
    }
    if (!whole) {
        return damaged();
    }
    if (version != kLatchLayouts.current) {
        // Into the current header: the same sequence, journal bytes and (first) notes.
        Header& now = image_->header;
        memset(&now, 0, sizeof now);
        now.sequence = old.sequence;
        now.journalBytes = old.journalBytes;
        memcpy(&now.notes, old.notes, version == 2 ? kOldNotesBytes : sizeof old.notes);
        now.count = count;
    }
    fromFile_ = version == kLatchLayouts.current;
    fileCount_ = count;
    return LatchCondition::Whole;
}

bool PortState::newerLayout(HANDLE file) {
    unsigned char mark[kLayoutMarkBytes];
    DWORD got = 0;
    return readAt(file, 0, mark, sizeof mark, got) == 0 && kLatchLayouts.later(layoutVersion(kLatchLayouts, mark, got));
}

DWORD PortState::write(HANDLE file) {
    if (!image_ && !reserve(0)) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    Header& header = image_->header;
    NotesCopy& copy = image_->copy;
    markLayout(kLatchLayouts, kLatchLayouts.current, &header);
    bool whole = !fromFile_ || changedCount_ > kMostChanged;
    bool notesChanged = whole || memcmp(&copy.notes, &header.notes, sizeof copy.notes) != 0;
    if (notesChanged) {
        copy.notes = header.notes;
        copy.reserved = 0;
        copy.checksum = copyChecksumOf(copy);
    }
    DWORD error = 0;
    // Changed latches near the start go out in one write with the header and the notes'
    // copy: the bytes between are the file's own.
    uint32_t span = 0;
    bool oneWrite = false;
    if (whole) {
        header.latchSum = latchSumOf(image_->latches(), header.count);
    } else {
        for (uint32_t i = 0; i < changedCount_; ++i) {
            uint32_t slot = changed_[i];
            if (slot < header.count) {
                header.latchSum += latchHash(slot, image_->latches()[slot]);
                span = slot + 1 > span ? slot + 1 : span;
            }
        }
        // ... when the file does not grow: a full disk then refuses none of it.
        oneWrite = imageBytes(span) <= kOneWriteBytes && span <= fileCount_;
        if (!oneWrite) {
            // The changed latches and notes first, then the header that vouches for them: a
            // writer that dies before the header leaves a file that does not check, rebuilt
            // from the journal with the header's notes as they were.
            for (uint32_t i = 0; i < changedCount_ && !error; ++i) {
                uint32_t slot = changed_[i];
                if (slot < header.count) {
                    error = writeWhole(file, kImageHeaderBytes + uint64_t(slot) * sizeof(PortLatch),
                                       &image_->latches()[slot], sizeof(PortLatch));
                }
            }
            if (!error && notesChanged) {
                error = writeWhole(file, sizeof header, &copy, sizeof copy);
            }
        }
        changedCount_ = 0;
        if (error) {
            fromFile_ = false;  // the file's latches are not known now: all of them next time
            return error;
        }
    }
    header.checksum = checksumOf(&header, sizeof(Header));
    if (whole) {
        auto bytes = static_cast<DWORD>(imageBytes(count()));
        error = writeWhole(file, 0, image_, bytes);
        error = error ? error : cutTo(file, bytes);
    } else if (oneWrite) {
        error = writeWhole(file, 0, image_, static_cast<DWORD>(imageBytes(span)));
    } else {
        error = writeWhole(file, 0, &header, sizeof header);
    }
    // What is in memory is the file again, if it was written; if not, the next write
    // rewrites it whole.
    fromFile_ = !error;
    fileCount_ = count();
    changedCount_ = 0;
    return error;
}
