#pragma once

#include <cstdint>
#include <cstring>

// How latch.dat and unrecorded.dat say which layout they are in, from latch.dat's layout 4
// and unrecorded.dat's layout 2 on, for this version and every later one:
//   bytes 0-6   the file's family: "VPORTST" (latch.dat) or "VPORTNT" (unrecorded.dat)
//   byte 7      the version's digit, '9' for any version past 9
//   bytes 8-9   the version, a 16-bit little-endian number
//   bytes 10-11 its complement
// One flipped bit breaks the agreement of the three, so damage never passes for another
// version. What follows byte 11 is the layout's own. Older layouts ("VPORTST2",
// "VPORTST3", "VPORTNT1") have no such mark and are recognised by their digit alone,
// their own checksums deciding whether they are whole.
struct LayoutFamily {
    char name[7];
    uint16_t oldest;    // the first version this program reads
    uint16_t firstMarked;
    uint16_t current;
    // A later version's file, whatever its layout and size, is theirs: never rewritten nor
    // called damaged.
    constexpr bool later(uint16_t version) const { return version > current; }
};

constexpr LayoutFamily kLatchLayouts{{'V', 'P', 'O', 'R', 'T', 'S', 'T'}, 2, 4, 4};
constexpr LayoutFamily kNoteLayouts{{'V', 'P', 'O', 'R', 'T', 'N', 'T'}, 1, 2, 2};
constexpr size_t kLayoutMarkBytes = 12;

// The digit a version's name ends in: 9 for every version from 9 on.
constexpr unsigned markDigit(uint16_t version) { return version < 9 ? version : 9u; }

// The version the first `length` bytes of a file say, 0 when they are no version of the
// family (damage). An unmarked older version is its digit, still to be checked as a whole.
inline uint16_t layoutVersion(const LayoutFamily& family, const void* bytes, size_t length) {
    auto text = static_cast<const unsigned char*>(bytes);
    if (length < 8 || memcmp(text, family.name, sizeof family.name) != 0 || text[7] < '0' || text[7] > '9') {
        return 0;
    }
    unsigned digit = text[7] - '0';
    if (digit < family.oldest) {
        return 0;
    }
    if (digit < family.firstMarked) {
        return static_cast<uint16_t>(digit);
    }
    if (length < kLayoutMarkBytes) {
        return 0;
    }
    uint16_t version = 0, check = 0;
    memcpy(&version, text + 8, 2);
    memcpy(&check, text + 10, 2);
    bool agrees = static_cast<uint16_t>(~version) == check && version >= family.firstMarked &&
                  digit == markDigit(version);
    return agrees ? version : 0;
}

inline void markLayout(const LayoutFamily& family, uint16_t version, void* bytes) {
    auto text = static_cast<unsigned char*>(bytes);
    memcpy(text, family.name, sizeof family.name);
    text[7] = static_cast<unsigned char>('0' + markDigit(version));
    auto check = static_cast<uint16_t>(~version);
    memcpy(text + 8, &version, 2);
    memcpy(text + 10, &check, 2);
}
