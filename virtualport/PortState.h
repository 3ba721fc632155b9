#pragma once

#include <windows.h>

#include <cstdint>

// The virtual port's latches, kept in latch.dat so that they outlive the process that
// wrote them, as a real port's do. latch.dat is derived from journal.txt, the record of
// every write, and says how much of the journal it was derived from, so that a reader
// can tell when the two disagree. It also keeps what went wrong last, for the monitor.

struct PortLatch {
    uint16_t address;
    uint8_t value;
    uint8_t reserved;
    uint32_t writes;
    FILETIME lastWrite;  // UTC, whole milliseconds as the journal has it
};

// What a repair found wrong (bits of LatchNotes::repairFound).
constexpr uint32_t LatchMissing = 1;            // latch.dat absent or empty, the journal not
constexpr uint32_t LatchDamaged = 2;            // latch.dat not a whole latch file
constexpr uint32_t LatchDisagreed = 4;          // latch.dat whole but not what the journal says
constexpr uint32_t JournalUnterminated = 8;     // journal.txt ended inside a line
constexpr uint32_t JournalUnreadable = 16;      // lines of journal.txt that are not records
constexpr uint32_t JournalWithoutRecords = 32;  // journal.txt missing or without records: latch.dat kept
constexpr uint32_t NoteLost = 64;               // unrecorded.dat could not be read: writes noted there are lost

// Which file a write could not be recorded in.
enum class FailedFile : uint8_t { None, Journal, Latch };

// One write that could not be recorded.
struct UnrecordedWrite {
    FILETIME time;   // UTC, when it was made
    uint64_t after;  // the sequence number it followed, as far as its writer knew
    uint32_t error;  // the system's error code
    uint16_t address;
    uint8_t value;
    FailedFile file;
};

// Every write that could not be recorded since latch.dat was made: later writes that are
// recorded do not erase it, so no loss goes unsaid.
struct UnrecordedWrites {
    uint64_t count;
    UnrecordedWrite first;
    UnrecordedWrite last;
    void add(const UnrecordedWrite& write);
    void add(const UnrecordedWrites& more);  // `more` happened after these
};

// What latch.dat has taken of unrecorded.dat: the note it took from (0: none yet) and how
// many of that note's writes. A note is never counted by comparing counts: see UnrecordedNote.h.
struct NoteTaken {
    uint64_t identity;
    uint64_t serial;
};

struct LatchNotes {
    // The last repair: what it found (bits of LatchMissing to NoteLost, 0 when never
    // damaged), how many lines of the journal were not records, and the last write recovered.
    uint32_t repairFound;
    uint32_t repairUnreadableLines;
    uint64_t repairRecovered;
    // The last write that could not be recorded, while no later write was (error 0: none).
    uint64_t failedAfter;  // the sequence number it followed
    uint32_t failedError;  // the system's error code
    uint16_t failedAddress;
    uint8_t failedValue;
    FailedFile failedFile;
    UnrecordedWrites unrecorded;
    NoteTaken taken;
};

// How latch.dat was found. Newer: written by a later version of the program, in a layout
// this one does not know; it is theirs, never rewritten nor called damaged.
enum class LatchCondition { Whole, Missing, Damaged, Newer };

// latch.dat in memory, laid out as the file holds it.
class PortState {
public:
    PortState() = default;
    PortState(PortState&& other) noexcept : image_(other.image_), index_(other.index_), indexed_(other.indexed_) {
        other.image_ = nullptr;
        other.index_ = nullptr;
        other.indexed_ = false;
    }
    PortState(const PortState&) = delete;
    PortState& operator=(const PortState&) = delete;
    ~PortState();

    uint64_t sequence() const;  // the journal's last record, 0 before any
    void setSequence(uint64_t sequence);
    uint64_t journalBytes() const;  // how much of journal.txt this was derived from
    void setJournalBytes(uint64_t bytes);
    LatchNotes& notes();
    const LatchNotes& notes() const;

    uint32_t count() const;
    const PortLatch* latches() const;
    const PortLatch* find(uint16_t address) const;
    // The latch of `address`, to be changed; null only when memory runs out.
    PortLatch* findOrAdd(uint16_t address);
    void dropLast();  // undoes the last findOrAdd that added a port

    // Becomes a copy of `other`; false when memory runs out.
    bool copy(const PortState& other);
    // Trades everything with `other`.
    void swap(PortState& other);
    // latch.dat's header as this state would write it now, to compare with the file's.
    static constexpr DWORD kHeaderBytes = 144;
    bool headerIs(const void* bytes) const;

    // The same ports with the same latches, in any order.
    bool sameLatches(const PortState& other) const;
    // Takes `other`'s latches and sequence; keeps this state's notes.
    void takeLatches(PortState& other);
    void clear();

    // An older latch.dat reads as Whole, and the next write gives it the current layout.
    LatchCondition read(HANDLE file);
    // Whether the file's first bytes are a later version's mark: read without the lock,
    // they are never rewritten by a writer of the same layout.
    static bool newerLayout(HANDLE file);
    // Writes the latches changed since read, the header and the notes' copy (changed latches
    // near the start in one write with them), or the whole file (then its end) when more
    // changed or the file was not whole.
    DWORD write(HANDLE file);

private:
    bool reserve(uint32_t count);
    void forgetIndex();
    void changing(uint32_t slot);
    struct Image;
    Image* image_ = nullptr;  // on the process heap: no exceptions, no C++ runtime
    // Slot + 1 of each port, built once there are more than a few: a look-up costs the
    // same with one port or 65,536.
    mutable uint32_t* index_ = nullptr;
    mutable bool indexed_ = false;
    // What changed since the file was read, so that a write rewrites only that.
    static constexpr uint32_t kMostChanged = 4;
    bool fromFile_ = false;  // the image is the file's, in the current layout
    uint32_t changed_[kMostChanged] = {};
    uint32_t changedCount_ = 0;  // more than kMostChanged: the whole file
    uint32_t fileCount_ = 0;     // ports in the file as read or written last
};
