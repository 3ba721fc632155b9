// The virtual port behaves as a latch that outlives its writer, journals every write
// in order, and keeps both right with several writers at once.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PortFiles.h"
#include "StateFile.h"
#include "TestPaths.h"
#include "VirtualPortFiles.h"
#include "VirtualPortLibrary.h"

namespace {


// Drives the port library through out32 and inp32 in the test process and through separate runs of
// a command-line tool, then compares what is read back with the records parsed from journal.txt.
// Each test starts with its own temporary folder set as the port's folder, and several then point
// the port at another one. Tests that count writes rely on numbering from 1 in a fresh folder, so
// the sequence of the last record can stand for the number of writes. The later tests disturb the
// files between or during writes by holding, moving, deleting or editing them, and check what is
// read afterwards.
class VirtualPort : public VirtualPortLibraryTest {
protected:
    // Every record whole and numbered from 1 without gap or repeat, and the latch that of
    // the last one.
    void expectUnbrokenJournal(const std::filesystem::path& at, size_t records, const std::string& context) {
        // The assertions here leave only this helper, so a calling test goes on after a failure.
        // The last record must be a write to 0x378, since that is the port read at the end, and
        // records must be above 0 for there to be a last record.
        auto journal = journalRecords(fileBytes(at / L"journal.txt"));
        ASSERT_EQ(journal.size(), records) << context;
        // Record 1 is compared with its own time, as it has none before it. Times have one fixed
        // width with the largest unit first, so comparing them as text puts them in time order.
        for (size_t i = 0; i < journal.size(); ++i) {
            ASSERT_EQ(journal[i].sequence, i + 1) << context;
            // Writers stamp a record once they hold the lock: in turn, so never back in time.
            ASSERT_GE(journal[i].time, journal[i ? i - 1 : 0].time) << context << ": record " << i + 1;
        }
        EXPECT_EQ(static_cast<unsigned>(inp32(0x378)), journal.back().value) << context;
    }

    // Declared before port, whose initializer uses its path; members are destroyed in reverse, so
    // the folder also outlasts port.
    TemporaryFolder folder;
    VirtualPortFolder port{folder.path()};
};

TEST_F(VirtualPort, KeepsTheLastByteWrittenToEachPort) {
    EXPECT_EQ(inp32(0x378), 0) << "a port never written reads 0";
    // 0x1A5 is wider than a byte: its low eight bits are 0xA5, and the 0x100 is dropped.
    out32(0x378, 0x1A5);
    EXPECT_EQ(inp32(0x378), 0xA5) << "only the low byte is latched";
    out32(0x378, 1);
    out32(0x37A, 0x0C);
    EXPECT_EQ(inp32(0x378), 1);
    EXPECT_EQ(inp32(0x37A), 0x0C);
    // As a short, 0xFFFF is -1, so the address has to be taken as unsigned to mean port 65535.
    out32(static_cast<short>(0xFFFF), 7);
    EXPECT_EQ(inp32(static_cast<short>(0xFFFF)), 7) << "addresses above 0x7FFF are ports too";
}

TEST_F(VirtualPort, LatchOutlivesTheProcessThatWroteIt) {
    // The tool runs as a process of its own and has ended before the next line. Its result is 0
    // for a write that worked and the port's value for a read.
    ASSERT_EQ(runPortCtl(L"write 0x378 0x81"), 0u);
    EXPECT_EQ(runPortCtl(L"read 0x378"), 0x81u);
    EXPECT_EQ(inp32(0x378), 0x81);
    out32(0x378, 0);
    EXPECT_EQ(runPortCtl(L"read 0x378"), 0u);
}

TEST_F(VirtualPort, JournalsEveryWriteInOrder) {
    // The two zeros in a row matter: a write that leaves the latch as it was still gets its own
    // record. The 888 written below is 0x378 in decimal.
    const short values[] = {1, 0, 0, 1, 0xFF};
    for (short value : values) {
        out32(888, value);
    }
    auto journal = readJournal(folder.path());
    ASSERT_EQ(journal.size(), std::size(values));
    for (size_t i = 0; i < journal.size(); ++i) {
        EXPECT_EQ(journal[i].sequence, i + 1);
        EXPECT_EQ(journal[i].address, 0x378u);
        EXPECT_EQ(journal[i].value, static_cast<unsigned>(values[i]));
        // Only the length is compared, 24 characters; the date in the sample plays no part.
        EXPECT_EQ(journal[i].time.size(), std::string("2026-12-21T08:40:00.123Z").size()) << journal[i].time;
    }
}

TEST_F(VirtualPort, TwoWritersAtOnceLoseNothingAndTearNothing) {
    constexpr int kWrites = 400;
    HANDLE writers[] = {startPortCtl(L"write 888 1 " + std::to_wstring(kWrites)),
                        startPortCtl(L"write 888 3 " + std::to_wstring(kWrites))};
    ASSERT_TRUE(writers[0] && writers[1]);
    // TRUE waits for both processes, so the journal is read only after the last write of each. The
    // limit is two minutes.
    ASSERT_EQ(WaitForMultipleObjects(2, writers, TRUE, 120000), WAIT_OBJECT_0);
    for (HANDLE writer : writers) {
        CloseHandle(writer);
    }

    auto journal = readJournal(folder.path());
    ASSERT_EQ(journal.size(), 2u * kWrites) << "every write has its own whole line";
    std::multiset<unsigned> values;
    for (size_t i = 0; i < journal.size(); ++i) {
        EXPECT_EQ(journal[i].sequence, i + 1) << "lines keep the order of the writes";
        values.insert(journal[i].value);
    }
    // Each writer alternates its value with 0, so 400 writes give 200 of the value and 200 zeros.
    // Together that is 200 ones, 200 threes and 400 zeros in 800 records.
    EXPECT_EQ(values.count(1), static_cast<size_t>(kWrites / 2));
    EXPECT_EQ(values.count(3), static_cast<size_t>(kWrites / 2));
    EXPECT_EQ(values.count(0), static_cast<size_t>(kWrites));
    EXPECT_EQ(static_cast<unsigned>(inp32(888)), journal.back().value) << "the latch holds the last journalled write";
}

TEST_F(VirtualPort, FolderThatCannotBeWrittenStillLetsCallsReturn) {
    // Here the parent folder is absent as well. A first write makes the last folder of the path,
    // as other tests rely on, but must not make the levels above it.
    VirtualPortFolder unwritable{folder.path() / L"missing" / L"deeper"};
    out32(0x378, 0x42);
    EXPECT_EQ(inp32(0x378), 0x42) << "the process still reads back what it wrote";
    EXPECT_FALSE(std::filesystem::exists(folder.path() / L"missing"));
}

TEST_F(VirtualPort, FirstWritesFromSeveralProcessesAndThreadsLoseNothing) {
    // Each trial expects 4 * 25 = 100 records. The race to make the folder and its files happens
    // only once per folder, hence many short trials instead of one long one.
    constexpr int kTrials = 12, kWriters = 4, kWrites = 25;
    for (int trial = 0; trial < kTrials; ++trial) {
        auto fresh = folder.path() / (L"processes" + std::to_wstring(trial));  // made by the first write
        VirtualPortFolder here{fresh};
        std::vector<HANDLE> writers;
        for (int i = 0; i < kWriters; ++i) {
            writers.push_back(startPortCtl(L"write 888 " + std::to_wstring(i + 1) + L" " + std::to_wstring(kWrites)));
            ASSERT_TRUE(writers.back());
        }
        ASSERT_EQ(WaitForMultipleObjects(kWriters, writers.data(), TRUE, 120000), WAIT_OBJECT_0);
        for (HANDLE writer : writers) {
            CloseHandle(writer);
        }
        expectUnbrokenJournal(fresh, kWriters * kWrites, "process trial " + std::to_string(trial));
    }

    // Threads share one process and so one copy of the library's state, a different race from that
    // between processes. Each trial expects 6 * 5 = 30 records.
    constexpr int kThreadTrials = 40, kThreads = 6;
    for (int trial = 0; trial < kThreadTrials; ++trial) {
        auto fresh = folder.path() / (L"threads" + std::to_wstring(trial));
        VirtualPortFolder here{fresh};
        // Manual reset: one SetEvent lets all the threads through, including one that reaches its
        // wait late. An auto-reset event would release a single thread and leave the joins below
        // waiting forever.
        HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The lambda holds start by reference, so the threads are joined before the event is
            // closed and the variable goes out of scope.
            threads.emplace_back([&] {
                WaitForSingleObject(start, INFINITE);
                for (short n = 0; n < 5; ++n) {
                    out32(888, n);
                }
            });
        }
        SetEvent(start);
        for (auto& thread : threads) {
            thread.join();
        }
        CloseHandle(start);
        expectUnbrokenJournal(fresh, kThreads * 5, "thread trial " + std::to_string(trial));
    }
}

// The user deletes the state folder itself to start over while the program runs: the next
// write makes it again, as write 1 there.
TEST_F(VirtualPort, AFolderDeletedWhileTheProgramRunsIsMadeAgain) {
    auto here = folder.path() / L"port";  // made by the first write
    VirtualPortFolder port{here};
    out32(0x378, 1);
    ASSERT_TRUE(std::filesystem::exists(here / L"journal.txt"));
    // This overload throws if a file cannot be deleted, so the test also fails if a handle left
    // from the first write blocks the deletion.
    std::filesystem::remove_all(here);
    out32(0x378, 0x42);
    auto journal = journalRecords(fileBytes(here / L"journal.txt"));
    // One record numbered 1 shows that nothing remembered from the deleted folder carried over;
    // continued numbering would have given 2.
    ASSERT_EQ(journal.size(), 1u) << "the write went to the folder made again";
    EXPECT_EQ(journal[0].sequence, 1u);
    EXPECT_EQ(journal[0].value, 0x42u);
    EXPECT_EQ(runPortCtl(L"read 0x378"), 0x42u) << "and another program reads it";
}

TEST_F(VirtualPort, FolderLongerThanMaxPathWorks) {
    std::wstring path = folder.path().wstring();
    // Three levels of 101 characters with their backslashes add 303, past MAX_PATH's 260 whatever
    // the temporary folder's length. Each level is made on its own because CreateDirectoryW makes
    // only the last one, and the prefix lifts its length limit.
    for (wchar_t part : {L'a', L'b', L'c'}) {
        path += L"\\" + std::wstring(100, part);
        ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr));
    }
    path += L"\\port";  // made by the first write
    ASSERT_GT(path.size(), static_cast<size_t>(MAX_PATH));
    VirtualPortFolder longFolder{path};
    out32(0x378, 0x3C);
    EXPECT_EQ(runPortCtl(L"write 0x378 0x3D"), 0u);
    EXPECT_EQ(inp32(0x378), 0x3D) << "both processes used the long folder";
    auto journal = journalRecords(fileBytes(L"\\\\?\\" + path + L"\\journal.txt"));
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[1].sequence, 2u);
}

TEST_F(VirtualPort, UnusableFolderIsNeverSwappedForAnother) {
    TemporaryFolder localAppData;
    // Both places a default folder could be made in now lead to an empty temporary folder, so
    // anything written there by a fallback would show up in the check at the end.
    SetEnvironmentVariableW(L"LOCALAPPDATA", localAppData.path().c_str());
    SetEnvironmentVariableW(L"APPDATA", localAppData.path().c_str());
    putFileBytes(folder.path() / L"a-file", "not a folder");
    // The first path goes through a plain file, below which no folder can be made; the second is
    // longer than the 32767 characters a Windows path can have.
    const std::wstring unusable[] = {
        folder.path().wstring() + L"\\a-file\\port",
        L"\\\\?\\" + folder.path().wstring() + L"\\" + std::wstring(33000, L'x'),
    };
    short value = 0x20;
    for (const std::wstring& path : unusable) {
        SetEnvironmentVariableW(L"VIRTUALPORT_DIR", path.c_str());
        // The value differs in each round, 0x21 and then 0x22, so a byte left from the round
        // before cannot pass for the new one.
        out32(0x378, ++value);
        EXPECT_EQ(inp32(0x378), value) << "the process still reads back what it wrote";
    }
    EXPECT_TRUE(std::filesystem::is_empty(localAppData.path())) << "nothing went to the default folder";
    SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
    SetEnvironmentVariableW(L"APPDATA", nullptr);
}

// Without VIRTUALPORT_DIR the port lives in VirtualPort in the user's local application
// data, in the roaming one on Windows XP, which has no LOCALAPPDATA; with neither there is
// no folder, and the process still reads back what it wrote.
TEST_F(VirtualPort, WithoutVirtualPortDirTheUsersApplicationDataHoldsIt) {
    wchar_t kept[2][4096];
    // One comparison rules out both failures. An unset variable returns 0, and 0 - 1u wraps to
    // 4294967295; a value too long for the buffer returns the size needed, above 4096. Lengths 1
    // to 4095 give 0 to 4094 and pass. An empty variable counts as unset.
    bool wasSet[2] = {GetEnvironmentVariableW(L"LOCALAPPDATA", kept[0], 4096) - 1u < 4095u,
                      GetEnvironmentVariableW(L"APPDATA", kept[1], 4096) - 1u < 4095u};
    SetEnvironmentVariableW(L"VIRTUALPORT_DIR", nullptr);
    TemporaryFolder local, roaming;
    const struct {
        bool local, roaming;
        const TemporaryFolder* holder;  // null: none
    } cases[] = {{true, true, &local}, {false, true, &roaming}, {false, false, nullptr}};
    short value = 0x30;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "LOCALAPPDATA " << (c.local ? "set" : "unset") << ", APPDATA "
                                        << (c.roaming ? "set" : "unset"));
        SetEnvironmentVariableW(L"LOCALAPPDATA", c.local ? local.path().c_str() : nullptr);
        SetEnvironmentVariableW(L"APPDATA", c.roaming ? roaming.path().c_str() : nullptr);
        // The rounds write 0x31, 0x32 and 0x33, so the last value in a journal tells which round
        // wrote it.
        out32(0x378, ++value);
        EXPECT_EQ(inp32(0x378), value);
        for (const TemporaryFolder* place : {&local, &roaming}) {
            auto journal = place->path() / L"VirtualPort" / L"journal.txt";
            auto records = journalRecords(fileBytes(journal));
            // Folders keep their journals from earlier rounds, so an empty one cannot be demanded.
            // In the second round the local journal still ends with 0x31, and only 0x32 there
            // would be wrong.
            if (place != c.holder) {
                EXPECT_TRUE(records.empty() || records.back().value != static_cast<unsigned>(value))
                    << "not written to " << journal.string();
                continue;
            }
            ASSERT_FALSE(records.empty()) << "the write went to " << journal.string();
            EXPECT_EQ(records.back().value, static_cast<unsigned>(value));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() / L"journal.txt"));
    SetEnvironmentVariableW(L"LOCALAPPDATA", wasSet[0] ? kept[0] : nullptr);
    SetEnvironmentVariableW(L"APPDATA", wasSet[1] ? kept[1] : nullptr);
}

// Another program takes the files away in the middle of a burst of writes from another
// process, as a user starting over does: the journal renamed aside, the three files moved
// to another folder (the recycle bin), the three deleted. It gets its turn within the
// burst; a file taken away is never written after that; no write is lost.
TEST_F(VirtualPort, FilesTakenAwayInTheMiddleOfABurstLoseNoWrite) {
    const struct {
        const char* what;
        std::vector<const wchar_t*> files;
        bool deleted;
    } takings[] = {{"journal.txt renamed aside", {L"journal.txt"}, false},
                   {"the three files moved to another folder", {L"journal.txt", L"latch.dat", L"unrecorded.dat"}, false},
                   {"the three files deleted", {L"journal.txt", L"latch.dat", L"unrecorded.dat"}, true}};
    int row = 0;
    for (const auto& t : takings) {
        SCOPED_TRACE(t.what);
        auto here = folder.path() / (L"burst" + std::to_wstring(row));
        auto aside = folder.path() / (L"aside" + std::to_wstring(row++));
        ASSERT_TRUE(CreateDirectoryW(here.c_str(), nullptr) && CreateDirectoryW(aside.c_str(), nullptr));
        VirtualPortFolder port{here};
        // Made up front so that there is one to take: a file that is not there can be neither
        // moved nor deleted, and the loop below would try until its time ran out.
        putFileBytes(here / L"unrecorded.dat", "");
        // The burst lasts until every file has been taken and the writes go on after it.
        std::wstring stopName = L"sondarel-burst-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(row);
        // Created before the writer starts, so the name exists when the writer looks for it.
        // Manual reset keeps it signalled once set.
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, stopName.c_str());
        ASSERT_TRUE(stop);
        HANDLE writer = startPortCtl(L"burst 0x378 1 " + stopName);
        ASSERT_TRUE(writer);
        const DWORD started = GetTickCount();
        // True while the writer still runs and less than a minute has passed. The unsigned
        // subtraction stays right when GetTickCount wraps to 0.
        auto bursting = [&] { return WaitForSingleObject(writer, 0) == WAIT_TIMEOUT && GetTickCount() - started < 60000; };
        auto journal = here / L"journal.txt";
        // A journal line is 40 bytes with a one-digit number and 42 with three digits, so 12000
        // bytes means a little under 300 records before the first file is taken.
        while (bursting() && (!std::filesystem::exists(journal) || std::filesystem::file_size(journal) < 300 * 40)) {
            Sleep(1);
        }
        std::map<std::wstring, uintmax_t> takenSize;  // each moved file's size once it was moved
        int attempts = 0;
        for (const wchar_t* name : t.files) {
            bool taken = false;
            // A move or delete fails while the writer has the file open in a way that forbids it,
            // so it is tried again without a pause until it falls in a gap between the writer's
            // uses.
            while (!taken && bursting()) {
                ++attempts;
                taken = t.deleted ? DeleteFileW((here / name).c_str())
                                  : MoveFileW((here / name).c_str(), (aside / name).c_str());
            }
            // The assertion below leaves the test at once, so the writer is told to stop first;
            // otherwise it would go on writing.
            if (!taken) {
                SetEvent(stop);
            }
            ASSERT_TRUE(taken) << "never had its turn in a minute of the burst: " << std::filesystem::path(name).string();
            if (!t.deleted) {
                // Measured right after the move. A writer still using an old handle would make the
                // file grow, which the comparison after the burst would show.
                takenSize[name] = std::filesystem::file_size(aside / name);
            }
        }
        while (bursting() && (!std::filesystem::exists(journal) || std::filesystem::file_size(journal) < 100 * 40)) {
            Sleep(1);
        }
        SetEvent(stop);
        ASSERT_EQ(WaitForSingleObject(writer, 120000), WAIT_OBJECT_0);
        DWORD writes = 0;
        // The writer's exit code is the number of writes it made, the figure the two journals are
        // added up against.
        GetExitCodeProcess(writer, &writes);
        CloseHandle(writer);
        CloseHandle(stop);
        std::printf("[ figures  ] %s: taken in %d attempts during a burst of %lu writes\n", t.what, attempts,
                    static_cast<unsigned long>(writes));
        for (const auto& [name, size] : takenSize) {
            EXPECT_EQ(std::filesystem::file_size(aside / name), size)
                << std::filesystem::path(name).string() << " was written after it was taken away";
        }
        auto now = journalRecords(fileBytes(journal));
        ASSERT_FALSE(now.empty());
        for (size_t i = 1; i < now.size(); ++i) {
            ASSERT_EQ(now[i].sequence, now[0].sequence + i) << "the new journal's records follow one another";
        }
        // The burst alternates 1 and 0 beginning with 1, so an odd count ends in 1 and an even one
        // in 0: 501 writes give 1, 500 give 0.
        EXPECT_EQ(now.back().value, (writes - 1) % 2 == 0 ? 1u : 0u) << "it has the burst's last write";
        // Deleted records cannot be counted, so only the moved journals allow the full sum.
        if (!t.deleted) {
            auto before = journalRecords(fileBytes(aside / L"journal.txt"));
            ASSERT_FALSE(before.empty());
            EXPECT_EQ(before.back().sequence, before.size()) << "the journal taken away is whole, from 1";
            EXPECT_EQ(before.size() + now.size(), static_cast<size_t>(writes)) << "every write in one journal or the other";
            // With only the journal gone, 300 records there mean the new one begins at 301. With
            // three files moved, the first number depends on whether a write came between the
            // moves of journal.txt and latch.dat, so the value is compared with itself and nothing
            // is checked.
            EXPECT_EQ(now[0].sequence, t.files.size() == 1 ? before.size() + 1 : now[0].sequence)
                << "numbering goes on from latch.dat, which stayed";
        }
        PortView seen;
        StateFolder state;
        state.path = LongPath::of(here.c_str());
        readPorts(state, seen);
        EXPECT_EQ(seen.unrepaired, 0u) << "latch.dat agrees with the journal it is beside";
    }
}

// A burst of writes in this process, then quiet: another program soon has the files for
// itself (a scanner opening them without sharing, a user renaming one).
TEST_F(VirtualPort, ABurstLetsGoOfTheFilesOnceItIsQuiet) {
    for (int i = 0; i < 200; ++i) {
        out32(0x378, static_cast<short>(i & 1));
    }
    auto burstEnded = std::chrono::steady_clock::now();
    std::map<std::wstring, double> had;
    for (const wchar_t* name : {L"latch.dat", L"journal.txt"}) {
        HANDLE alone = INVALID_HANDLE_VALUE;
        while (alone == INVALID_HANDLE_VALUE &&
               std::chrono::steady_clock::now() - burstEnded < std::chrono::seconds(10)) {  // generous
            // A share mode of 0 makes the open fail while any other handle to the file is in use,
            // so success proves that the library has let go of it.
            alone = CreateFileW((folder.path() / name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (alone == INVALID_HANDLE_VALUE) {
                Sleep(1);
            }
        }
        ASSERT_NE(alone, INVALID_HANDLE_VALUE) << std::filesystem::path(name).string() << " still kept";
        CloseHandle(alone);
        // Both figures count from the end of the burst, so the one for journal.txt includes the
        // time spent waiting for latch.dat.
        had[name] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - burstEnded).count();
    }
    std::printf("[ figures  ] another program had latch.dat %.0f ms and journal.txt %.0f ms after the burst\n",
                had[L"latch.dat"], had[L"journal.txt"]);
    std::filesystem::rename(folder.path() / L"journal.txt", folder.path() / L"journal.old");
    out32(0x378, 7);
    auto journal = journalRecords(fileBytes(folder.path() / L"journal.txt"));
    ASSERT_EQ(journal.size(), 1u) << "the next write went to the journal now at the path";
    // The numbering comes from latch.dat, which stayed: 200 writes before, so this one is 201
    // although its journal is new.
    EXPECT_EQ(journal[0].sequence, 201u);
    EXPECT_EQ(journalRecords(fileBytes(folder.path() / L"journal.old")).size(), 200u);
}

// Another writer killed between its journal line and latch.dat, in the middle of this
// process's burst: its record is kept, and this process's next write follows it.
TEST_F(VirtualPort, AWriterKilledBetweenItsTwoFilesInTheMiddleOfABurstIsFollowed) {
    for (int i = 0; i < 100; ++i) {
        out32(0x378, 1);
    }
    {
        // What the killed writer left: its line, and latch.dat as it was.
        SYSTEMTIME now{};
        // The current time keeps the made-up record from being earlier than the one before it,
        // which expectUnbrokenJournal would reject.
        GetSystemTime(&now);
        char line[64];
        std::snprintf(line, sizeof line, "101 %04u-%02u-%02uT%02u:%02u:%02u.%03uZ 0x037A 0x5A\r\n", now.wYear, now.wMonth,
                      now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
        // Binary mode keeps the \r\n from becoming \r\r\n. The end of the block closes the stream,
        // so the line is in the file before the next out32.
        std::ofstream journal(folder.path() / L"journal.txt", std::ios::binary | std::ios::app);
        journal << line;
    }
    for (int i = 0; i < 20; ++i) {
        out32(0x378, 2);
    }
    // 100 writes, the added line and 20 more make 121. Had the burst numbered from its own memory,
    // its next record would have been a second 101.
    expectUnbrokenJournal(folder.path(), 121, "after the killed writer's line");
    auto journal = journalRecords(fileBytes(folder.path() / L"journal.txt"));
    EXPECT_EQ(journal[100].address, 0x37Au) << "its record kept";
    EXPECT_EQ(inp32(0x37A), 0x5A) << "and its latch taken from the journal";
}

// Another writer notes a write in latch.dat alone (its journal out of reach) in the middle of
// this process's burst, within one step of the clock, as NTFS's coarse times allow: latch.dat's
// size and time of last write are as the burst left them, and only its header says otherwise.
// The burst's next write keeps that note.
TEST_F(VirtualPort, AWriteNotedInLatchAloneInTheMiddleOfABurstIsKept) {
    constexpr int kNoted = 5;
    std::atomic<bool> bursting{true};
    std::thread burst([&] {
        while (bursting) {
            out32(0x378, 1);
        }
    });
    auto latchPath = folder.path() / L"latch.dat";
    for (int noted = 0; noted < kNoted; ++noted) {
        // Gives the burst time to write between two notes, so that each note meets a burst already
        // under way.
        Sleep(30);
        HANDLE latch = CreateFileW(latchPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(latch, INVALID_HANDLE_VALUE);
        {
            StateFile held(latch);
            // The lock is held from the read to the write back, so that no write of the burst
            // comes between them and is undone by the older state.
            ASSERT_EQ(held.lock(true, 10000), 0u);
            FILETIME written{};
            ASSERT_TRUE(GetFileTime(latch, nullptr, nullptr, &written));
            PortState state;
            ASSERT_EQ(state.read(latch), LatchCondition::Whole);
            // The note carries the sequence latch.dat already has, since no journal record goes
            // with it.
            UnrecordedWrite write{written, state.sequence(), ERROR_SHARING_VIOLATION, 0x378, 0x80, FailedFile::Journal};
            state.notes().unrecorded.add(write);
            ASSERT_EQ(state.write(latch), 0u);
            // Writing the state moved the file's time, so the earlier one is put back last. A
            // burst that judged by size and time alone would take its remembered state as current
            // and overwrite the note.
            ASSERT_TRUE(SetFileTime(latch, nullptr, nullptr, &written));
        }
    }
    // Lets the burst write once more after the last note, so that note is put to the test too. The
    // thread is joined before the count is read.
    Sleep(30);
    bursting = false;
    burst.join();
    PortView seen;
    readPorts(stateFolder(), seen);
    EXPECT_EQ(seen.state.notes().unrecorded.count, static_cast<uint64_t>(kNoted)) << "every note kept by the burst's writes";
}

// Kept outside the test because the lambdas in the fault table become plain function pointers and
// so cannot capture anything.
HANDLE holder = INVALID_HANDLE_VALUE;
HANDLE holdOpen(const std::filesystem::path& file) {
    // Sharing only for reading lets others read the file, while an open for writing fails until
    // this handle is closed.
    return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST_F(VirtualPort, WriteThatCannotBeRecordedChangesNoFileAndIsReadBackHere) {
    const struct {
        const char* what;
        void (*spoil)(const std::filesystem::path& folder);
        void (*mend)(const std::filesystem::path& folder);
    } faults[] = {
        {"journal.txt held open by a program that shares it only for reading",
         [](const std::filesystem::path& f) { holder = holdOpen(f / L"journal.txt"); },
         [](const std::filesystem::path&) { CloseHandle(holder); }},
        {"latch.dat held open by a program that shares it only for reading",
         [](const std::filesystem::path& f) { holder = holdOpen(f / L"latch.dat"); },
         [](const std::filesystem::path&) { CloseHandle(holder); }},
        {"a folder in journal.txt's place",
         [](const std::filesystem::path& f) {
             // The real file is set aside rather than deleted, so that mend can put it back with
             // its content and the journal can be compared byte for byte.
             std::filesystem::rename(f / L"journal.txt", f / L"journal.kept");
             std::filesystem::create_directory(f / L"journal.txt");
         },
         [](const std::filesystem::path& f) {
             std::filesystem::remove(f / L"journal.txt");
             std::filesystem::rename(f / L"journal.kept", f / L"journal.txt");
         }},
        {"a folder in latch.dat's place",
         [](const std::filesystem::path& f) {
             std::filesystem::rename(f / L"latch.dat", f / L"latch.kept");
             std::filesystem::create_directory(f / L"latch.dat");
         },
         [](const std::filesystem::path& f) {
             std::filesystem::remove(f / L"latch.dat");
             std::filesystem::rename(f / L"latch.kept", f / L"latch.dat");
         }},
    };
    // Counts recorded writes only: 1, 0x55 and 0x43 in each round, but not 0x42. The totals
    // checked are 3, 6, 9 and 12.
    size_t records = 0;
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.what);
        // Also makes sure both files exist before spoil opens or renames one of them.
        out32(0x378, 1);
        ++records;
        std::string journal = fileBytes(folder.path() / L"journal.txt");
        fault.spoil(folder.path());
        out32(0x378, 0x42);
        EXPECT_EQ(inp32(0x378), 0x42) << "this process reads back what it wrote";
        EXPECT_EQ(runPortCtl(L"read 0x378"), 1u) << "another reads what was recorded";
        fault.mend(folder.path());
        EXPECT_EQ(fileBytes(folder.path() / L"journal.txt"), journal) << "no line for the write";
        EXPECT_EQ(runPortCtl(L"read 0x378"), 1u) << "and latch.dat still agrees with the journal";
        EXPECT_EQ(inp32(0x378), 0x42) << "until another write is recorded";
        EXPECT_EQ(runPortCtl(L"write 0x378 0x55"), 0u);
        ++records;
        EXPECT_EQ(inp32(0x378), 0x55) << "a later write recorded by another process wins over the unrecorded one";
        out32(0x378, 0x43);
        ++records;
        expectUnbrokenJournal(folder.path(), records, fault.what);
    }
}

}  // namespace

