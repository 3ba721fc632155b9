#include "PortState.h"

#include <cstddef>
#include <cstring>

#include "FileBytes.h"

namespace {

constexpr char kMagic[8] = {'V', 'P', 'O', 'R', 'T', 'S', 'T', '2'};
constexpr uint32_t kMostPorts = 65536;

struct Header {
    char magic[8];
    uint32_t checksum;  // FNV-1a of the whole file but this field
    uint32_t count;
    uint64_t sequence;
    uint64_t journalBytes;
    StateNotes notes;
};
static_assert(sizeof(PortLatch) == 16 && sizeof(Header) == 64, "latch.dat's layout");

uint32_t fnv1a(const unsigned char* bytes, size_t length, uint32_t hash) {
    for (size_t i = 0; i < length; ++i) {
        hash = (hash ^ bytes[i]) * 16777619u;
    }
    return hash;
}

}  // namespace

struct PortState::Image {
    Header header;  // the latches follow
    PortLatch* latches() { return reinterpret_cast<PortLatch*>(this + 1); }
};

namespace {

size_t imageBytes(uint32_t count) { return sizeof(Header) + count * sizeof(PortLatch); }

uint32_t checksumOf(const void* image, size_t bytes) {
    auto data = static_cast<const unsigned char*>(image);
    constexpr size_t field = offsetof(Header, checksum);
    uint32_t hash = fnv1a(data, field, 2166136261u);
    return fnv1a(data + field + 4, bytes - field - 4, hash);
}

}  // namespace

PortState::~PortState() {
    if (image_) {
        HeapFree(GetProcessHeap(), 0, image_);
    }
}

bool PortState::reserve(uint32_t count) {
    if (count > kMostPorts) {
        return false;
    }
    size_t bytes = imageBytes(count ? count : 1);
    void* grown = image_ ? HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, image_, bytes)
                         : HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
    if (!grown) {
        return false;
    }
    image_ = static_cast<Image*>(grown);
    return true;
}

namespace {
const StateNotes kNoNotes{};
}  // namespace

uint64_t PortState::sequence() const { return image_ ? image_->header.sequence : 0; }
uint64_t PortState::journalBytes() const { return image_ ? image_->header.journalBytes : 0; }
uint32_t PortState::count() const { return image_ ? image_->header.count : 0; }
const PortLatch* PortState::latches() const { return image_ ? image_->latches() : nullptr; }
const StateNotes& PortState::notes() const { return image_ ? image_->header.notes : kNoNotes; }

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

StateNotes& PortState::notes() {
    static StateNotes lost;  // only when memory ran out
    return image_ || reserve(0) ? image_->header.notes : lost;
}

const PortLatch* PortState::find(uint16_t address) const {
    for (uint32_t i = 0; i < count(); ++i) {
        if (image_->latches()[i].address == address) {
            return &image_->latches()[i];
        }
    }
    return nullptr;
}

PortLatch* PortState::findOrAdd(uint16_t address) {
    if (auto found = find(address)) {
        return &image_->latches()[found - image_->latches()];
    }
    uint32_t count = this->count();
    if (!reserve(count + 1)) {
        return nullptr;
    }
    image_->header.count = count + 1;
    image_->latches()[count] = PortLatch{address, 0, 0, 0, {}};
    return &image_->latches()[count];
}

void PortState::dropLast() {
    if (count() > 0) {
        image_->header.count -= 1;
    }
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
    StateNotes kept = notes();
    uint64_t bytes = journalBytes();
    Image* taken = other.image_;
    other.image_ = nullptr;
    if (image_) {
        HeapFree(GetProcessHeap(), 0, image_);
    }
    image_ = taken;
    notes() = kept;
    setJournalBytes(bytes);
}

void PortState::clear() {
    if (image_) {
        memset(&image_->header, 0, sizeof image_->header);
    }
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
    Header header{};
    DWORD got = 0;
    if (size < sizeof header || readAt(file, 0, &header, sizeof header, got) != 0 || got != sizeof header ||
        memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.count > kMostPorts ||
        size != imageBytes(header.count) || !reserve(header.count)) {
        return LatchCondition::Damaged;
    }
    auto bytes = static_cast<DWORD>(size);
    if (readAt(file, 0, image_, bytes, got) != 0 || got != bytes || checksumOf(image_, bytes) != header.checksum) {
        clear();
        return LatchCondition::Damaged;
    }
    return LatchCondition::Whole;
}

DWORD PortState::write(HANDLE file) {
    if (!image_ && !reserve(0)) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    memcpy(image_->header.magic, kMagic, sizeof kMagic);
    auto bytes = static_cast<DWORD>(imageBytes(count()));
    image_->header.checksum = checksumOf(image_, bytes);
    DWORD error = writeWhole(file, 0, image_, bytes);
    return error ? error : cutTo(file, bytes);
}
