// latch.dat's and unrecorded.dat's layouts: the previous layouts still read as the previous
// versions wrote them; a later version's files, marked as LayoutMark.h says every later
// version marks them, are left alone and never called damaged; and no single flipped bit of
// either file's header passes for another version.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "PortFiles.h"
#include "NotedDuringAHold.h"
#include "StateFile.h"
#include "TestPaths.h"
#include "VirtualPortFiles.h"
#include "VirtualPortLibrary.h"

namespace {

// The files as the previous versions left them, made by their own code.
// VPORTST3: 0x378 = 4 and 0x379 = 2 after four records, three writes unrecorded between the third and the fourth
const std::string kLatchOf3Repeated(
    "\x56\x50\x4F\x52\x54\x53\x54\x33\xD1\x12\xEB\x20\x02\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00"
    "\xA0\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x78\x03\x30\x00\x03\x00\x00\x00\x00\x00\x00\x00"
    "\x20\x87\x1E\x73\xA8\x94\xDD\x01\x03\x00\x00\x00\x00\x00\x00\x00\x21\x00\x00\x00\x78\x03\x10\x02"
    "\x90\x3E\x2E\x73\xA8\x94\xDD\x01\x03\x00\x00\x00\x00\x00\x00\x00\x21\x00\x00\x00\x78\x03\x30\x02"
    "\xA5\x79\x04\x43\x00\x00\x00\x00\x78\x03\x04\x00\x03\x00\x00\x00\xD0\x2D\x36\x73\xA8\x94\xDD\x01"
    "\x79\x03\x02\x00\x01\x00\x00\x00\xF0\x11\x1E\x73\xA8\x94\xDD\x01", 160);
// VPORTNT1 beside it, repeating latch.dat's count of three
const std::string kNoteOf1Repeating(
    "\x56\x50\x4F\x52\x54\x4E\x54\x31\x65\xE0\xA1\x84\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00"
    "\x20\x87\x1E\x73\xA8\x94\xDD\x01\x03\x00\x00\x00\x00\x00\x00\x00\x21\x00\x00\x00\x78\x03\x10\x02"
    "\x90\x3E\x2E\x73\xA8\x94\xDD\x01\x03\x00\x00\x00\x00\x00\x00\x00\x21\x00\x00\x00\x78\x03\x30\x02"
    "\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x78\x03\x30\x00", 88);
const std::string kJournalOf3Repeated =
    "1 2026-12-25T19:45:09.774Z 0x0378 0x01\r\n"
    "2 2026-12-25T19:45:09.775Z 0x0379 0x02\r\n"
    "3 2026-12-25T19:45:09.777Z 0x0378 0x03\r\n"
    "4 2026-12-25T19:45:09.933Z 0x0378 0x04\r\n";
// VPORTST3: 0x378 = 3 and 0x379 = 2 after three records
const std::string kLatchOf3(
    "\x56\x50\x4F\x52\x54\x53\x54\x33\x58\xD9\x9A\xE4\x02\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00"
    "\x78\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\xA8\x0F\xFE\xE4\x00\x00\x00\x00\x78\x03\x03\x00\x02\x00\x00\x00\x30\x18\x37\x73\xA8\x94\xDD\x01"
    "\x79\x03\x02\x00\x01\x00\x00\x00\x20\xF1\x36\x73\xA8\x94\xDD\x01", 160);
// VPORTNT1 beside it: three writes on top of latch.dat's none, noted while the lock was held
const std::string kNoteOf1Fresh(
    "\x56\x50\x4F\x52\x54\x4E\x54\x31\xC5\x40\x1B\x74\x01\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00"
    "\x40\x3F\x37\x73\xA8\x94\xDD\x01\x03\x00\x00\x00\x00\x00\x00\x00\x21\x00\x00\x00\x78\x03\x10\x02"
    "\xA0\xCF\x46\x73\xA8\x94\xDD\x01\x03\x00\x00\x00\x00\x00\x00\x00\x21\x00\x00\x00\x78\x03\x30\x02"
    "\x03\x00\x00\x00\x00\x00\x00\x00\x21\x00\x00\x00\x78\x03\x30\x02", 88);
const std::string kJournalOf3 =
    "1 2026-12-25T19:45:09.937Z 0x0378 0x01\r\n"
    "2 2026-12-25T19:45:09.938Z 0x0379 0x02\r\n"
    "3 2026-12-25T19:45:09.939Z 0x0378 0x03\r\n";
// VPORTST2, as release 1.00 wrote it: 0x378 = 3 and 0x379 = 2 after three records
const std::string kLatchOf2(
    "\x56\x50\x4F\x52\x54\x53\x54\x32\xD6\x8A\x57\x42\x02\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00"
    "\x78\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x78\x03\x03\x00\x02\x00\x00\x00"
    "\x50\xC9\x65\x73\xA8\x94\xDD\x01\x79\x03\x02\x00\x01\x00\x00\x00\x40\xA2\x65\x73\xA8\x94\xDD\x01", 96);
const std::string kJournalOf2 =
    "1 2026-12-25T19:45:10.243Z 0x0378 0x01\r\n"
    "2 2026-12-25T19:45:10.244Z 0x0379 0x02\r\n"
    "3 2026-12-25T19:45:10.245Z 0x0378 0x03\r\n";

// A later version's first bytes: the family, the version's digit (9 past 9), the version
// and its complement.
std::string laterMark(const char* family, uint16_t version) {
    std::string mark = std::string(family) + static_cast<char>('0' + (version < 9 ? version : 9));
    auto check = static_cast<uint16_t>(~version);
    mark.append(reinterpret_cast<const char*>(&version), 2).append(reinterpret_cast<const char*>(&check), 2);
    return mark;
}

class Layouts : public VirtualPortLibraryTest {
protected:
    std::filesystem::path file(const wchar_t* name) const { return folder.path() / name; }
    // Puts `bytes` in the folder as `name`; "-" removes it.
    void put(const wchar_t* name, const std::string& bytes) {
        DeleteFileW(file(name).c_str());
        if (bytes != "-") {
            putFileBytes(file(name), bytes);
        }
    }
    PortView view() {
        PortView seen;
        readPorts(state, seen);
        return seen;
    }
    std::map<std::wstring, std::string> folderBytes() const {
        std::map<std::wstring, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            files[entry.path().filename().wstring()] = fileBytes(entry.path());
        }
        return files;
    }
    static std::map<unsigned, unsigned> values(const PortView& seen) {
        std::map<unsigned, unsigned> latches;
        for (uint32_t i = 0; i < seen.state.count(); ++i) {
            latches[seen.state.latches()[i].address] = seen.state.latches()[i].value;
        }
        return latches;
    }
    // Three writes recorded, three noted while the lock is held elsewhere, one more recorded:
    // latch.dat and unrecorded.dat in this version's layouts, each with a count of three.
    void writeWithANote() {
        for (uint8_t value : {1, 2, 3}) {
            ASSERT_TRUE(recordWrite(state, 0x378, value).recorded);
        }
        writeNotedDuringAHold(state, file(L"latch.dat"), {0x10, 0x20, 0x30});
        ASSERT_TRUE(recordWrite(state, 0x378, 4).recorded);
    }

    TemporaryFolder folder;
    VirtualPortFolder port{folder.path()};
    StateFolder state{LongPath::of(folder.path().c_str()), 0};
};

// Each previous layout, with the note of its time beside it: read as whole, its unrecorded
// writes counted once (a note that repeated latch.dat's count is not added to it), and the
// next write gives latch.dat the current layout, keeping the count.
TEST_F(Layouts, PreviousLayoutsStillRead) {
    const struct {
        const char* what;
        std::string latch, note, journal;
        std::map<unsigned, unsigned> latches;
        uint64_t sequence, unrecorded;
    } cases[] = {
        {"VPORTST2 of release 1.00", kLatchOf2, "-", kJournalOf2, {{0x378, 3}, {0x379, 2}}, 3, 0},
        {"VPORTST3 and a VPORTNT1 repeating its count", kLatchOf3Repeated, kNoteOf1Repeating, kJournalOf3Repeated,
         {{0x378, 4}, {0x379, 2}}, 4, 3},
        {"VPORTST3 and a VPORTNT1 of three writes on top", kLatchOf3, kNoteOf1Fresh, kJournalOf3,
         {{0x378, 3}, {0x379, 2}}, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(L"latch.dat", c.latch);
        put(L"unrecorded.dat", c.note);
        put(L"journal.txt", c.journal);
        PortView before = view();
        EXPECT_EQ(before.unrepaired, 0u) << "nothing is damaged";
        EXPECT_FALSE(before.newerLayout);
        EXPECT_EQ(values(before), c.latches);
        EXPECT_EQ(before.state.sequence(), c.sequence);
        EXPECT_EQ(before.state.notes().unrecorded.count, c.unrecorded) << "each unrecorded write counted once";

        ASSERT_TRUE(recordWrite(state, 0x37A, 9).recorded);
        EXPECT_EQ(fileBytes(file(L"latch.dat")).substr(0, 8), "VPORTST4") << "the current layout";
        for (int look = 0; look < 2; ++look) {
            PortView after = view();
            EXPECT_EQ(after.unrepaired, 0u);
            EXPECT_EQ(after.state.notes().repairFound, 0u) << "nothing was wrong with it";
            EXPECT_EQ(after.state.sequence(), c.sequence + 1);
            EXPECT_EQ(after.state.notes().unrecorded.count, c.unrecorded) << "and the count kept, taken once";
            EXPECT_FALSE(after.noteApart);
        }
        EXPECT_EQ(recordNoteInLatch(state), NoteInLatch::Already);
    }
    // A damaged file of an older layout is still found out.
    std::string damaged = kLatchOf2;
    damaged[20] ^= 1;
    put(L"latch.dat", damaged);
    put(L"journal.txt", kJournalOf2);
    put(L"unrecorded.dat", "-");
    EXPECT_EQ(view().unrepaired, static_cast<uint32_t>(LatchDamaged));
}

// Every single bit of each file's header flipped in turn, in this version's layouts and the
// previous ones: always read as damage, never as a later version's file; and where a later
// version's mark would be, the next write is recorded, not refused.
TEST_F(Layouts, OneFlippedBitIsDamageNeverALaterVersion) {
    writeWithANote();
    const std::string latch = fileBytes(file(L"latch.dat")), note = fileBytes(file(L"unrecorded.dat")),
                      journal = fileBytes(file(L"journal.txt"));
    const struct {
        const char* what;
        const wchar_t* name;
        std::string latch, note, journal;
        size_t headerBytes;
        uint32_t found;
    } files[] = {
        {"latch.dat, layout 4 (its header and the notes' copy)", L"latch.dat", latch, note, journal,
         std::min<size_t>(latch.size(), 256), LatchDamaged},
        {"unrecorded.dat, layout 2", L"unrecorded.dat", latch, note, journal, note.size(), NoteLost},
        {"latch.dat, VPORTST3", L"latch.dat", kLatchOf3Repeated, kNoteOf1Repeating, kJournalOf3Repeated, 128,
         LatchDamaged},
        {"unrecorded.dat, VPORTNT1", L"unrecorded.dat", kLatchOf3Repeated, kNoteOf1Repeating, kJournalOf3Repeated, 88,
         NoteLost},
        {"latch.dat, VPORTST2", L"latch.dat", kLatchOf2, "-", kJournalOf2, 64, LatchDamaged},
    };
    int flips = 0;
    for (const auto& f : files) {
        put(L"latch.dat", f.latch);
        put(L"unrecorded.dat", f.note);
        put(L"journal.txt", f.journal);
        const std::string& whole = std::wstring(f.name) == L"latch.dat" ? f.latch : f.note;
        for (size_t bit = 0; bit < f.headerBytes * 8; ++bit) {
            std::string context = std::string(f.what) + ", byte " + std::to_string(bit / 8) + " bit " +
                                  std::to_string(bit % 8);
            SCOPED_TRACE(context);
            std::string flipped = whole;
            flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << bit % 8));
            put(f.name, flipped);
            PortView seen = view();
            ASSERT_FALSE(seen.newerLayout) << "read as a later version's";
            ASSERT_EQ(seen.unrepaired & f.found, f.found) << "read as damage";
            if (bit / 8 < 12) {
                // Where a later version's mark would be, a writer too takes it for damage.
                WriteOutcome outcome = recordWrite(state, 0x378, 0x5A);
                ASSERT_TRUE(outcome.recorded) << "error " << outcome.error;
                put(L"latch.dat", f.latch);
                put(L"unrecorded.dat", f.note);
                put(L"journal.txt", f.journal);
            }
            ++flips;
        }
        put(f.name, whole);
    }
    std::printf("[ figures  ] %d single-bit flips of headers, each read as damage\n", flips);
}

// A later version's latch.dat or unrecorded.dat: never rewritten nor called damaged. A write
// is not recorded, nothing in the folder changes (no unrecorded.dat is made, even while the
// lock is held), and a reader says why and still reads the journal's latches.
TEST_F(Layouts, LaterVersionsFilesAreLeftAlone) {
    out32(0x378, 1);
    out32(0x378, 2);
    const std::string latch = fileBytes(file(L"latch.dat"));
    const struct {
        const char* what;
        std::string latch, note;
    } later[] = {
        {"latch.dat of layout 5, longer", laterMark("VPORTST", 5) + latch.substr(12) + std::string(40, '\x5A'), "-"},
        {"latch.dat of layout 9, its mark alone", laterMark("VPORTST", 9), "-"},
        {"latch.dat of layout 12", laterMark("VPORTST", 12) + std::string(300, '\xFF'), "-"},
        {"unrecorded.dat of layout 3 beside this version's latch.dat", latch,
         laterMark("VPORTNT", 3) + std::string(200, '\x11')},
        {"both of a later version", laterMark("VPORTST", 5), laterMark("VPORTNT", 7)},
    };
    for (const auto& l : later) {
        SCOPED_TRACE(l.what);
        put(L"latch.dat", l.latch);
        put(L"unrecorded.dat", l.note);
        auto before = folderBytes();
        out32(0x378, 3);
        EXPECT_EQ(inp32(0x378), 3) << "this process reads back what it wrote";
        WriteOutcome outcome = recordWrite(state, 0x379, 4);
        EXPECT_FALSE(outcome.recorded);
        EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_UNKNOWN_REVISION));
        {
            // With the lock held elsewhere the write cannot look at latch.dat under it.
            PortLockHeld other(file(L"latch.dat"));
            ASSERT_TRUE(other.held());
            CallDeadline soon(50);
            EXPECT_FALSE(recordWrite(state, 0x379, 5).recorded);
        }
        EXPECT_EQ(recordNoteInLatch(state), NoteInLatch::Already);
        EXPECT_TRUE(folderBytes() == before) << "every file byte for byte as it was, and no new one";
        PortView seen = view();
        EXPECT_TRUE(seen.newerLayout);
        EXPECT_EQ(seen.unrepaired, 0u) << "not called damaged";
        EXPECT_EQ(seen.state.find(0x378)->value, 2) << "the journal's latches";
    }
}

}  // namespace
