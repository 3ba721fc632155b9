// The virtual port on a busy desktop: other programs hold its files for a moment, a
// reader stalls while it holds its lock, and a long run leaves a journal of a million
// records. Writes are waited out, never hang their caller, and none is lost unsaid.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "PortStore.h"
#include "TestPaths.h"
#include "VirtualPortFiles.h"
#include "VirtualPortLibrary.h"

namespace {


// Long enough that a call still waiting then would wait without end.
constexpr DWORD kHangMs = 20000;

struct Process {
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
    bool running() const { return process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }
    void end() {
        if (process) {
            TerminateProcess(process, 0);
            WaitForSingleObject(process, 10000);
            CloseHandle(process);
            CloseHandle(thread);
            process = thread = nullptr;
        }
    }
    ~Process() { end(); }
};

class BusyDesktop : public VirtualPortLibraryTest {
protected:
    void startHolder(Process& holder, const std::wstring& arguments) {
        std::wstring command = L"\"" + (programFolder() / L"portholder.exe").wstring() + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &started));
        holder.process = started.hProcess;
        holder.thread = started.hThread;
    }

    // Runs `call` on a thread of its own; false when it has not returned within kHangMs,
    // after `release` has let it go on.
    static bool returnsWhileHeld(const std::function<void()>& call, const std::function<void()>& release) {
        HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::thread caller([&] {
            call();
            SetEvent(done);
        });
        bool returned = WaitForSingleObject(done, kHangMs) == WAIT_OBJECT_0;
        if (!returned) {
            release();
        }
        caller.join();
        CloseHandle(done);
        return returned;
    }

    PortView view() {
        StateFolder state;
        state.path = LongPath::of(folder.path().c_str());
        PortView seen;
        readPorts(state, seen);
        return seen;
    }

    std::filesystem::path file(const wchar_t* name) const { return folder.path() / name; }

    TemporaryFolder folder;
    VirtualPortFolder port{folder.path()};
};

// Whether someone else holds the port's lock: it cannot be taken at once.
bool lockHeldElsewhere(const std::filesystem::path& latch) {
    HANDLE file = CreateFileW(latch.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    OVERLAPPED at{};
    at.OffsetHigh = 1;
    bool held = !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
    if (!held) {
        UnlockFileEx(file, 0, 1, 0, &at);
    }
    CloseHandle(file);
    return held;
}

bool heldWithoutSharing(const std::filesystem::path& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

// A scanner holding either file without sharing, briefly or for a whole second, while a
// burst of writes goes on: every write is recorded, once, in order.
TEST_F(BusyDesktop, FileHeldWithoutSharingLosesNoWrite) {
    const struct {
        const wchar_t* file;
        int holdMs;
    } holds[] = {{L"journal.txt", 50}, {L"journal.txt", 1000}, {L"latch.dat", 50}, {L"latch.dat", 1000}};
    std::vector<unsigned> written;
    auto write = [&] {
        auto value = static_cast<short>(written.size() % 251);
        out32(0x378, value);
        written.push_back(static_cast<unsigned>(value));
    };
    for (const auto& hold : holds) {
        std::string context = std::to_string(hold.holdMs) + " ms on " +
                              std::filesystem::path(hold.file).string();
        SCOPED_TRACE(context);
        write();  // the files exist before anyone holds them
        size_t before = written.size();
        Process holder;
        startHolder(holder, L"share \"" + file(hold.file).wstring() + L"\" " + std::to_wstring(hold.holdMs));
        bool seenHeld = false;
        while (holder.running() && !(seenHeld = heldWithoutSharing(file(hold.file)))) {
            Sleep(1);
        }
        // Writes all through the hold, and some after it.
        while (holder.running()) {
            write();
        }
        for (int i = 0; i < 5; ++i) {
            write();
        }
        DWORD exitCode = 1;
        GetExitCodeProcess(holder.process, &exitCode);
        ASSERT_EQ(exitCode, 0u) << "the holder had the file";
        std::printf("[ figures  ] %s: %zu writes during and after the hold (held seen: %s)\n", context.c_str(),
                    written.size() - before, seenHeld ? "yes" : "no");
        auto records = journalRecords(fileBytes(file(L"journal.txt")));
        ASSERT_EQ(records.size(), written.size()) << "every write recorded, once";
        for (size_t i = 0; i < records.size(); ++i) {
            ASSERT_EQ(records[i].sequence, i + 1);
            ASSERT_EQ(records[i].value, written[i]) << "record " << i + 1;
        }
        PortView seen = view();
        EXPECT_EQ(seen.state.notes().unrecorded.count, 0u);
        EXPECT_EQ(seen.state.notes().failedError, 0u);
        EXPECT_EQ(seen.unrepaired, 0u);
    }
}

// A process that holds the port's lock, and a reader suspended while it holds its shared
// lock: Out32 and Inp32 return while they still hold it, the write is not recorded, and
// the next write that is notes it, in a note that later writes keep.
TEST_F(BusyDesktop, StalledLockHolderHangsNoCallAndTheLossIsNoted) {
    const struct {
        const char* what;
        bool suspendedReader;
    } holders[] = {{"a process holding the lock", false}, {"a reader suspended while it reads", true}};
    unsigned long long records = 0;
    for (const auto& h : holders) {
        SCOPED_TRACE(h.what);
        out32(0x378, 1);
        const unsigned long long lostAfter = ++records;
        Process holder;
        if (h.suspendedReader) {
            startHolder(holder, L"read-loop");
            bool caught = false;
            for (int attempt = 0; attempt < 2000 && !caught; ++attempt) {
                Sleep(attempt % 3);
                SuspendThread(holder.thread);
                caught = lockHeldElsewhere(file(L"latch.dat"));
                if (!caught) {
                    ResumeThread(holder.thread);
                }
            }
            ASSERT_TRUE(caught) << "the reader was never caught holding its lock";
        } else {
            startHolder(holder, L"lock \"" + folder.path().wstring() + L"\" -1");
            for (int i = 0; i < 2000 && holder.running() && !lockHeldElsewhere(file(L"latch.dat")); ++i) {
                Sleep(5);
            }
            ASSERT_TRUE(lockHeldElsewhere(file(L"latch.dat")));
        }
        const auto start = std::chrono::steady_clock::now();
        short read = 0;
        EXPECT_TRUE(returnsWhileHeld(
            [&] {
                out32(0x378, 0x42);
                read = inp32(0x378);
            },
            [&] { holder.end(); }))
            << "Out32 and Inp32 came back while the lock was held";
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(holder.running()) << "and the holder still held it";
        EXPECT_EQ(read, 0x42) << "this process reads back what it wrote";
        std::printf("[ figures  ] %s: Out32 and Inp32 back in %.2f s\n", h.what, took);
        holder.end();

        EXPECT_EQ(journalRecords(fileBytes(file(L"journal.txt"))).size(), records) << "the write was not recorded";
        for (short value : {0x43, 0x44}) {
            out32(0x378, value);
            ++records;
            PortView seen = view();
            const UnrecordedWrites& unrecorded = seen.state.notes().unrecorded;
            ASSERT_EQ(unrecorded.count, h.suspendedReader ? 2u : 1u) << "noted, and kept by the later write";
            EXPECT_EQ(unrecorded.last.address, 0x378);
            EXPECT_EQ(unrecorded.last.value, 0x42);
            EXPECT_EQ(unrecorded.last.error, static_cast<DWORD>(ERROR_LOCK_VIOLATION));
            EXPECT_EQ(unrecorded.last.after, lostAfter) << "the last write this process saw recorded";
            EXPECT_EQ(unrecorded.first.value, 0x42);
            EXPECT_NE(unrecorded.last.time.dwHighDateTime, 0u);
            EXPECT_EQ(seen.state.find(0x378)->value, value);
            EXPECT_EQ(seen.state.sequence(), records);
        }
    }
}

// The journal of a long run with latch.dat lost: the first write rebuilds it, is
// numbered after the millionth record, and an empty line added later is no damage.
TEST_F(BusyDesktop, MillionRecordJournalWithoutLatchTakesTheNextWrite) {
    const auto fixture = programFolder() / L"fixtures" / L"journal-1000000.txt";
    ASSERT_TRUE(CopyFileW(fixture.c_str(), file(L"journal.txt").c_str(), FALSE));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(returnsWhileHeld([&] { out32(0x378, 0x5A); }, [] {})) << "the first write came back";
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ figures  ] first write on a 1,000,000-record journal without latch.dat: %.0f ms\n", took * 1000);

    PortView seen = view();
    EXPECT_EQ(seen.unrepaired, 0u);
    EXPECT_EQ(seen.state.notes().repairFound, LatchMissing);
    EXPECT_EQ(seen.state.sequence(), 1000001u);
    // The fixture writes ports 0x37A, 0x2F8 and 0x378 in turn, each record's number mod 256.
    EXPECT_EQ(seen.state.find(0x378)->value, 0x5A);
    EXPECT_EQ(seen.state.find(0x378)->writes, 333334u);
    EXPECT_EQ(seen.state.find(0x37A)->value, 1000000 % 256);
    EXPECT_EQ(seen.state.find(0x2F8)->value, 999998 % 256);

    {
        std::ofstream journal(file(L"journal.txt"), std::ios::binary | std::ios::app);
        journal << "\r\n";
    }
    PortView withEmptyLine = view();
    EXPECT_EQ(withEmptyLine.unrepaired, 0u) << "an empty line is no damage";
    EXPECT_EQ(withEmptyLine.state.sequence(), 1000001u);
    out32(0x378, 0x5B);
    std::string journal = fileBytes(file(L"journal.txt"));
    EXPECT_NE(journal.find("0x0378 0x5A\r\n\r\n1000002 "), std::string::npos) << "the next record after the empty line";
    PortView after = view();
    EXPECT_EQ(after.state.sequence(), 1000002u);
    EXPECT_EQ(after.state.notes().repairFound, LatchMissing) << "nothing more was found";
}

// latch.dat as the previous version wrote it (VPORTST2: a 64-byte header, no unrecorded
// writes) reads as whole, and the next write gives it the current layout.
TEST(LatchLayout, PreviousLayoutStillReads) {
    TemporaryFolder folder;
    StateFolder state;
    state.path = LongPath::of(folder.path().c_str());
    for (uint8_t value : {1, 2, 3}) {
        ASSERT_TRUE(recordWrite(state, static_cast<uint16_t>(0x378 + value % 2), value).recorded);
    }
    std::string current = fileBytes(folder.path() / L"latch.dat");
    ASSERT_EQ(current.substr(0, 8), "VPORTST3");
    std::string old = "VPORTST2" + current.substr(8, 56) + current.substr(128);
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < old.size(); ++i) {
        if (i < 8 || i >= 12) {
            hash = (hash ^ static_cast<unsigned char>(old[i])) * 16777619u;
        }
    }
    old.replace(8, 4, reinterpret_cast<const char*>(&hash), 4);
    putFileBytes(folder.path() / L"latch.dat", old);

    PortView seen;
    readPorts(state, seen);
    EXPECT_EQ(seen.unrepaired, 0u);
    EXPECT_EQ(seen.state.sequence(), 3u);
    EXPECT_EQ(seen.state.find(0x379)->value, 3);
    EXPECT_EQ(seen.state.find(0x379)->writes, 2u);
    old[20] ^= 1;  // and a damaged one is still found out
    putFileBytes(folder.path() / L"latch.dat", old);
    PortView damaged;
    readPorts(state, damaged);
    EXPECT_EQ(damaged.unrepaired, static_cast<uint32_t>(LatchDamaged));
    old[20] ^= 1;
    putFileBytes(folder.path() / L"latch.dat", old);

    ASSERT_TRUE(recordWrite(state, 0x378, 4).recorded);
    PortView after;
    readPorts(state, after);
    EXPECT_EQ(after.state.notes().repairFound, 0u) << "nothing was wrong with it";
    EXPECT_EQ(after.state.sequence(), 4u);
    EXPECT_EQ(fileBytes(folder.path() / L"latch.dat").substr(0, 8), "VPORTST3");
    EXPECT_EQ(std::filesystem::file_size(folder.path() / L"latch.dat"), 128u + 2 * 16);
}

}  // namespace
