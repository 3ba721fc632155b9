// The virtual port at the edges of what it holds: the last of the 65,536 ports, the
// calendar's odd days, sequence numbers past 32 bits, and reads and writes that another
// program's byte-range lock refuses for a moment, as Windows does and Wine does not.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "Journal.h"
#include "PortFiles.h"
#include "StateFile.h"
#include "StateFolder.h"
#include "TestPaths.h"
#include "VirtualPortFiles.h"

namespace {

std::string recordLine(unsigned long long sequence, const char* time, unsigned address, unsigned value) {
    char line[96];
    snprintf(line, sizeof line, "%llu %s 0x%04X 0x%02X\r\n", sequence, time, address, value);
    return line;
}

class StateFiles : public testing::Test {
protected:
    void SetUp() override { state.path = LongPath::of(folder.path().c_str()); }
    void TearDown() override {
        stateWriteFile = WriteFile;
        stateReadFile = ReadFile;
    }

    PortView view() {
        PortView seen;
        readPorts(state, seen);
        return seen;
    }
    std::filesystem::path journalPath() const { return folder.path() / L"journal.txt"; }

    TemporaryFolder folder;
    StateFolder state;
};

// A record for each port there is, the value its address's low byte.
std::string journalOfEveryPort() {
    std::string journal;
    for (unsigned port = 0; port <= 0xFFFF; ++port) {
        journal += recordLine(port + 1, "2026-12-21T08:40:00.123Z", port, port & 0xFF);
    }
    return journal;
}

TEST_F(StateFiles, EveryOneOfThe65536PortsIsWrittenAndKept) {
    putFileBytes(journalPath(), journalOfEveryPort());
    ASSERT_TRUE(recordWrite(state, 0xFFFF, 0xA5).recorded) << "the last port, with every other one already written";
    ASSERT_TRUE(recordWrite(state, 0x0000, 0x5A).recorded);

    auto journal = readJournal(folder.path());
    ASSERT_EQ(journal.size(), 65538u);
    EXPECT_EQ(journal[65536].sequence, 65537u);
    EXPECT_EQ(journal[65536].address, 0xFFFFu);
    EXPECT_EQ(journal[65537].sequence, 65538u);

    PortView seen = view();
    EXPECT_EQ(seen.unrepaired, 0u);
    EXPECT_EQ(seen.state.count(), 65536u);
    EXPECT_EQ(seen.state.sequence(), 65538u);
    for (auto [port, value] : {std::pair{0xFFFFu, 0xA5u}, {0x0000u, 0x5Au}, {0xFFFEu, 0xFEu}, {0x0378u, 0x78u}}) {
        const PortLatch* latch = seen.state.find(static_cast<uint16_t>(port));
        ASSERT_NE(latch, nullptr) << std::hex << port;
        EXPECT_EQ(latch->value, value) << std::hex << port;
    }
}

// One millisecond in FILETIME's 100 ns ticks.
constexpr unsigned long long kMillisecond = 10000;

unsigned long long ticksOf(const FILETIME& time) {
    return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The time of a record's line as Windows' own calendar reads it.
bool windowsTime(const std::string& iso, FILETIME& time) {
    unsigned year, month, day, hour, minute, second, milliseconds;
    if (sscanf(iso.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u.%3uZ", &year, &month, &day, &hour, &minute, &second,
               &milliseconds) != 7) {
        return false;
    }
    SYSTEMTIME utc{static_cast<WORD>(year),   static_cast<WORD>(month),  0, static_cast<WORD>(day),
                     static_cast<WORD>(hour),   static_cast<WORD>(minute), static_cast<WORD>(second),
                     static_cast<WORD>(milliseconds)};
    return SystemTimeToFileTime(&utc, &time);
}

TEST(JournalCalendar, DaysAndMillisecondsAtTheEdges) {
    struct Case {
        const char* time;
        bool real;
    };
    const Case cases[] = {
        {"2028-02-29T00:00:00.000Z", true},  {"2028-02-29T23:59:59.999Z", true},
        {"2000-02-29T12:00:00.000Z", true},  {"2100-02-29T00:00:00.000Z", false},
        {"2027-02-29T00:00:00.000Z", false}, {"2028-02-30T00:00:00.000Z", false},
        {"2027-12-31T23:59:59.999Z", true},  {"2028-01-01T00:00:00.000Z", true},
        {"2026-12-21T24:00:00.000Z", false}, {"2028-13-01T00:00:00.000Z", false},
        {"2028-01-00T00:00:00.000Z", false}, {"2028-04-31T00:00:00.000Z", false},
        {"1601-01-01T00:00:00.000Z", true},  {"1600-12-31T23:59:59.999Z", false},
    };
    for (const Case& c : cases) {
        std::string line = recordLine(7, c.time, 0x378, 1);
        JournalRecord record{};
        bool parsed = parseRecord(line.data(), line.size() - 2, record);
        ASSERT_EQ(parsed, c.real) << c.time;
        if (parsed) {
            // Wine's SystemTimeToFileTime takes 29 February 2100 too: a reference for real days only.
            FILETIME expected{};
            ASSERT_TRUE(windowsTime(c.time, expected)) << c.time;
            EXPECT_EQ(ticksOf(record.time), ticksOf(expected)) << c.time << ": the same instant as Windows says";
            char again[kLongestRecordLine];
            EXPECT_EQ(std::string(again, formatRecord(record, again)), line) << c.time;
        }
    }
    // The last millisecond of a day and the first of the next are one apart.
    const char* const turns[][2] = {
        {"2027-12-31T23:59:59.999Z", "2028-01-01T00:00:00.000Z"},
        {"2028-02-28T23:59:59.999Z", "2028-02-29T00:00:00.000Z"},
        {"2028-02-29T23:59:59.999Z", "2028-03-01T00:00:00.000Z"},
        {"2100-02-28T23:59:59.999Z", "2100-03-01T00:00:00.000Z"},
    };
    for (const auto& turn : turns) {
        JournalRecord last{}, first{};
        std::string a = recordLine(1, turn[0], 0x378, 0), b = recordLine(2, turn[1], 0x378, 1);
        ASSERT_TRUE(parseRecord(a.data(), a.size() - 2, last)) << turn[0];
        ASSERT_TRUE(parseRecord(b.data(), b.size() - 2, first)) << turn[1];
        EXPECT_EQ(ticksOf(first.time) - ticksOf(last.time), kMillisecond) << turn[0] << " to " << turn[1];
    }
}

TEST_F(StateFiles, WritesOn29February2028AreRecordsAndNumberingGoesOn) {
    putFileBytes(journalPath(), recordLine(1, "2028-02-28T23:59:59.999Z", 0x378, 1) +
                                    recordLine(2, "2028-02-29T00:00:00.000Z", 0x378, 0) +
                                    recordLine(3, "2028-02-29T23:59:59.999Z", 0x378, 1));
    ASSERT_TRUE(recordWrite(state, 0x378, 0x80).recorded);
    auto journal = readJournal(folder.path());
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[3].sequence, 4u) << "no number given twice";
    PortView seen = view();
    EXPECT_EQ(seen.unrepaired, 0u);
    EXPECT_EQ(seen.state.notes().repairFound & JournalUnreadable, 0u) << "no record of that day reads as damage";
    EXPECT_EQ(seen.state.notes().repairUnreadableLines, 0u);
    ASSERT_NE(seen.state.find(0x378), nullptr);
    EXPECT_EQ(seen.state.find(0x378)->writes, 4u);
}

TEST_F(StateFiles, NumberingGoesOnPast32Bits) {
    putFileBytes(journalPath(), recordLine(4294967294ull, "2026-12-21T08:40:00.000Z", 0x378, 1) +
                                    recordLine(4294967295ull, "2026-12-21T08:40:00.001Z", 0x378, 0));
    ASSERT_TRUE(recordWrite(state, 0x378, 1).recorded);
    ASSERT_TRUE(recordWrite(state, 0x378, 0).recorded);
    auto journal = readJournal(folder.path());
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[2].sequence, 4294967296ull);
    EXPECT_EQ(journal[3].sequence, 4294967297ull);
    PortView seen = view();
    EXPECT_EQ(seen.unrepaired, 0u);
    EXPECT_EQ(seen.state.sequence(), 4294967297ull);

    JournalRecord record{}, largest{};
    std::string line = recordLine(18446744073709551615ull, "2026-12-21T08:40:00.000Z", 0x378, 1);
    ASSERT_TRUE(parseRecord(line.data(), line.size() - 2, largest)) << "the largest number there is";
    char again[kLongestRecordLine];
    EXPECT_EQ(std::string(again, formatRecord(largest, again)), line);
    std::string past = "18446744073709551616" + line.substr(line.find(' '));
    EXPECT_FALSE(parseRecord(past.data(), past.size() - 2, record)) << "one past it is no record";
}

// Another program's byte-range lock, as Windows enforces it: the next `refusals` reads or
// writes fail with ERROR_LOCK_VIOLATION, then the files answer again.
int refusals = 0;
int refused = 0;

bool refusedNow() {
    if (refusals <= 0) {
        return false;
    }
    --refusals;
    ++refused;
    SetLastError(ERROR_LOCK_VIOLATION);
    return true;
}

BOOL WINAPI writeRefused(HANDLE file, LPCVOID bytes, DWORD length, LPDWORD written, LPOVERLAPPED at) {
    return !refusedNow() && WriteFile(file, bytes, length, written, at);
}

BOOL WINAPI readRefused(HANDLE file, LPVOID bytes, DWORD length, LPDWORD got, LPOVERLAPPED at) {
    return !refusedNow() && ReadFile(file, bytes, length, got, at);
}

void refuse(bool reading, int times) {
    refusals = times;
    refused = 0;
    stateReadFile = reading ? readRefused : ReadFile;
    stateWriteFile = reading ? WriteFile : writeRefused;
}

TEST_F(StateFiles, ALockedRangeIsWaitedOutOnReadAndWriteAndNotForever) {
    for (bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "ReadFile refused" : "WriteFile refused");
        StateFolder place;
        place.path = LongPath::of((folder.path() / (reading ? L"read" : L"write")).c_str());
        ASSERT_TRUE(recordWrite(place, 0x378, 0x11).recorded);
        ASSERT_TRUE(recordWrite(place, 0x37A, 0x22).recorded);

        // Refused a few times, then free: the write is recorded and the state read as if
        // nothing happened.
        refuse(reading, 3);
        WriteOutcome outcome = recordWrite(place, 0x378, 0x33);
        EXPECT_EQ(refused, 3) << "the file layer was asked";
        EXPECT_TRUE(outcome.recorded) << "error " << outcome.error;
        refuse(reading, 3);
        PortView seen;
        readPorts(place, seen);
        EXPECT_EQ(refused, reading ? 3 : 0) << "a reader only reads";
        EXPECT_EQ(seen.latchError, 0u);
        EXPECT_EQ(seen.unrepaired, 0u);
        ASSERT_NE(seen.state.find(0x378), nullptr);
        EXPECT_EQ(seen.state.find(0x378)->value, 0x33);
        EXPECT_EQ(seen.state.notes().failedError, 0u) << "nothing went unrecorded";
        EXPECT_EQ(seen.state.notes().unrecorded.count, 0u);
        EXPECT_EQ(seen.state.notes().repairFound, 0u) << "a moment's lock is no damage";
        refuse(reading, 0);
        auto journal = readJournal(folder.path() / (reading ? L"read" : L"write"));
        ASSERT_EQ(journal.size(), 3u);
        EXPECT_EQ(journal[2].sequence, 3u);
        EXPECT_EQ(journal[2].value, 0x33u);
    }
    // Refused for good: the write gives up, bounded, with the reason, and leaves no half record.
    for (bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "ReadFile refused for good" : "WriteFile refused for good");
        StateFolder place;
        place.path = LongPath::of((folder.path() / L"write").c_str());
        std::string journalBefore = fileBytes(folder.path() / L"write" / L"journal.txt");
        refuse(reading, 1000);
        WriteOutcome outcome = recordWrite(place, 0x378, 0x44);
        EXPECT_FALSE(outcome.recorded);
        EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_LOCK_VIOLATION));
        EXPECT_LT(refused, 1000) << "tried a bounded number of times";
        refuse(reading, 0);
        EXPECT_EQ(fileBytes(folder.path() / L"write" / L"journal.txt"), journalBefore) << "no half record";
    }
}

// Writes no file takes, every write refused as another program's lock refuses them on
// Windows: each waits in this process and none is forgotten; the first write recorded after
// them counts them all, the first as the first and the last as the last.
TEST_F(StateFiles, WritesNoFileTakesAreAllCountedByTheNextOneRecorded) {
    ASSERT_TRUE(recordWrite(state, 0x378, 1).recorded);
    refuse(false, 1000000);
    for (uint8_t value : {0x10, 0x20, 0x30}) {
        CallDeadline soon(100);
        ASSERT_FALSE(recordWrite(state, 0x378, value).recorded);
    }
    refuse(false, 0);
    ASSERT_TRUE(recordWrite(state, 0x378, 2).recorded);
    PortView seen = view();
    const UnrecordedWrites& unrecorded = seen.state.notes().unrecorded;
    EXPECT_EQ(unrecorded.count, 3u);
    EXPECT_EQ(unrecorded.first.value, 0x10);
    EXPECT_EQ(unrecorded.last.value, 0x30);
}

}  // namespace
