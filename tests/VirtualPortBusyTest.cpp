// The virtual port on a busy desktop: other programs hold its files for a moment, a
// reader stalls while it holds its lock, and a long run leaves a journal of a million
// records. Writes are waited out, never hang their caller, and none is lost unsaid.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Journal.h"
#include "NotedDuringAHold.h"
#include "PortFiles.h"
#include "StateFile.h"
#include "TestPaths.h"
#include "UnrecordedNote.h"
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

bool lockHeldElsewhere(const std::filesystem::path& latch);
bool heldWithoutSharing(const std::filesystem::path& path);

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
        PortView seen;
        readPorts(stateFolder(), seen);
        return seen;
    }

    StateFolder stateFolder() const {
        StateFolder state;
        state.path = LongPath::of(folder.path().c_str());
        return state;
    }

    // Starts a holder of `what` (latch.dat or journal.txt without sharing, or "lock") and
    // waits until it holds it.
    void hold(Process& holder, const std::wstring& what) {
        if (what == L"lock") {
            startHolder(holder, L"lock \"" + folder.path().wstring() + L"\" -1");
            for (int i = 0; i < 2000 && holder.running() && !lockHeldElsewhere(file(L"latch.dat")); ++i) {
                Sleep(5);
            }
            ASSERT_TRUE(lockHeldElsewhere(file(L"latch.dat")));
        } else {
            startHolder(holder, L"share \"" + file(what.c_str()).wstring() + L"\" -1");
            for (int i = 0; i < 2000 && holder.running() && !heldWithoutSharing(file(what.c_str())); ++i) {
                Sleep(5);
            }
            ASSERT_TRUE(heldWithoutSharing(file(what.c_str())));
        }
    }

    // latch.dat's own notes, read from the file alone.
    LatchNotes latchNotes() {
        HANDLE opened = CreateFileW(file(L"latch.dat").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        PortState state;
        LatchCondition condition = opened == INVALID_HANDLE_VALUE ? LatchCondition::Missing : state.read(opened);
        if (opened != INVALID_HANDLE_VALUE) {
            CloseHandle(opened);
        }
        EXPECT_EQ(condition, LatchCondition::Whole);
        return state.notes();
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

// Writes from processes that end while another program holds latch.dat without sharing,
// or holds the port's lock, and never write again: a reader finds every one of them, and
// why, while the hold lasts; once it is over, latch.dat itself has them, the first as the
// first and the last as the last.
TEST_F(BusyDesktop, WritesOfProcessesThatEndDuringAHoldAreNotedWhereOthersFindThem) {
    const struct {
        const wchar_t* hold;
        DWORD error;
    } holds[] = {{L"latch.dat", ERROR_SHARING_VIOLATION}, {L"lock", ERROR_LOCK_VIOLATION}};
    unsigned long long recorded = 0;
    uint64_t noted = 0;
    for (const auto& h : holds) {
        SCOPED_TRACE(std::filesystem::path(h.hold).string());
        ASSERT_EQ(runPortCtl(L"write 0x378 1"), 0u);
        ++recorded;
        Process holder;
        hold(holder, h.hold);
        for (const wchar_t* value : {L"0x10", L"0x20", L"0x30"}) {
            ASSERT_EQ(runPortCtl(std::wstring(L"write 0x378 ") + value), 0u);
        }
        ASSERT_TRUE(holder.running()) << "every writer ended before the hold did";
        noted += 3;

        PortView during = view();
        const UnrecordedWrites& seen = during.state.notes().unrecorded;
        EXPECT_EQ(seen.count, noted) << "a reader finds them while the hold lasts";
        EXPECT_EQ(seen.last.value, 0x30);
        EXPECT_EQ(seen.last.error, h.error) << "and why";
        EXPECT_EQ(during.state.notes().failedError, h.error);
        holder.end();

        // What the monitor does once latch.dat can be had; a writer's next write does the same.
        EXPECT_EQ(recordNoteInLatch(stateFolder()), NoteInLatch::Now);
        LatchNotes notes = latchNotes();
        const UnrecordedWrites& kept = notes.unrecorded;
        EXPECT_EQ(kept.count, noted) << "latch.dat has every one";
        EXPECT_EQ(kept.first.value, 0x10) << "the first of all, kept as the first";
        EXPECT_EQ(kept.first.error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(kept.last.value, 0x30) << "the last kept as the last";
        EXPECT_EQ(kept.last.error, h.error);
        EXPECT_EQ(kept.last.after, recorded) << "after the last write recorded";
        EXPECT_EQ(kept.last.address, 0x378);
        EXPECT_EQ(notes.failedError, h.error) << "and no write has been recorded since";
        EXPECT_EQ(journalRecords(fileBytes(file(L"journal.txt"))).size(), recorded);
        EXPECT_EQ(recordNoteInLatch(stateFolder()), NoteInLatch::Already) << "taken once";
    }
    ASSERT_EQ(runPortCtl(L"write 0x378 2"), 0u);
    LatchNotes after = latchNotes();
    EXPECT_EQ(after.unrecorded.count, noted) << "a recorded write keeps the note";
    EXPECT_EQ(after.failedError, 0u) << "and says the last write was recorded";
}

// The note of unrecorded writes is in latch.dat and in unrecorded.dat, each with its own
// check: one flipped bit in either, or a repair of a damaged journal, costs neither the
// note nor the latches, and a note that is lost is said.
TEST_F(BusyDesktop, NoteSurvivesDamageToEitherFile) {
    StateFolder state = stateFolder();
    ASSERT_TRUE(recordWrite(state, 0x378, 1).recorded);
    writeNotedDuringAHold(state, file(L"latch.dat"), {0x10, 0x20, 0x30});
    ASSERT_TRUE(recordWrite(state, 0x378, 2).recorded);
    const std::string journal = fileBytes(file(L"journal.txt")), latch = fileBytes(file(L"latch.dat")),
                      note = fileBytes(file(L"unrecorded.dat"));
    ASSERT_EQ(note.size(), 144u);
    auto flipped = [](std::string bytes, size_t at) {
        bytes[at] = static_cast<char>(bytes[at] ^ 1);
        return bytes;
    };
    const struct {
        const char* what;
        std::string journal, latch, note;
        uint32_t foundBefore;  // by a reader, before the next write
    } damages[] = {
        {"a bit of latch.dat's unrecorded count", journal, flipped(latch, 64), note, LatchDamaged},
        {"a bit of a latch", journal, flipped(latch, 144 + 2), note, LatchDamaged},
        {"a bit of unrecorded.dat's count", journal, latch, flipped(note, 32), NoteLost},
        {"the journal's last record cut, unrecorded.dat gone", journal.substr(0, journal.size() - 5), latch, "",
         LatchDisagreed | JournalUnterminated | JournalUnreadable},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        putFileBytes(file(L"journal.txt"), d.journal);
        putFileBytes(file(L"latch.dat"), d.latch);
        DeleteFileW(file(L"unrecorded.dat").c_str());
        if (!d.note.empty()) {
            putFileBytes(file(L"unrecorded.dat"), d.note);
        }
        PortView before = view();
        EXPECT_EQ(before.unrepaired, d.foundBefore);
        EXPECT_EQ(before.state.notes().unrecorded.count, 3u) << "a reader still finds the note";

        ASSERT_TRUE(recordWrite(state, 0x379, 7).recorded);
        PortView after = view();
        EXPECT_EQ(after.unrepaired, 0u);
        EXPECT_EQ(after.state.notes().repairFound & NoteLost, d.foundBefore & NoteLost) << "a lost note is said";
        LatchNotes notes = latchNotes();
        EXPECT_EQ(notes.unrecorded.count, 3u) << "latch.dat keeps the note";
        EXPECT_EQ(notes.unrecorded.first.value, 0x10);
        EXPECT_EQ(notes.unrecorded.last.value, 0x30);
        std::map<unsigned, unsigned> latches;
        for (uint32_t i = 0; i < after.state.count(); ++i) {
            latches[after.state.latches()[i].address] = after.state.latches()[i].value;
        }
        EXPECT_EQ(latches, lastValues(journalRecords(fileBytes(file(L"journal.txt"))))) << "and the latches are the journal's";
        EXPECT_EQ(fileBytes(file(L"unrecorded.dat")).size(), 144u) << "and unrecorded.dat is whole again";
        PortView later = view();
        EXPECT_EQ(later.unrepaired, 0u) << "said once, not found again";
        EXPECT_EQ(later.state.notes().repairFound, after.state.notes().repairFound) << "and kept for the monitor";
    }
}

// Writers that all wait out one hold of the lock and then note their writes at the same
// moment, from two processes and from eight threads of one: each write is noted, none only
// in its writer's memory, and latch.dat counts each once however often the note is taken.
TEST_F(BusyDesktop, WritersDuringOneLockHoldAreEachCountedOnce) {
    const struct {
        const char* what;
        int processes, threads, writesEach;
    } writers[] = {{"two processes", 2, 0, 5}, {"eight threads", 0, 8, 5}};
    uint64_t expected = 0;
    for (const auto& w : writers) {
        SCOPED_TRACE(w.what);
        out32(0x378, 1);
        Process holder;
        hold(holder, L"lock");
        std::vector<HANDLE> processes;
        for (int i = 0; i < w.processes; ++i) {
            processes.push_back(startPortCtl(L"write 0x378 7 " + std::to_wstring(w.writesEach)));
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < w.threads; ++i) {
            threads.emplace_back([&, i] {
                for (int n = 0; n < w.writesEach; ++n) {
                    out32(0x378, static_cast<short>(i));
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (HANDLE process : processes) {
            EXPECT_EQ(WaitForSingleObject(process, 120000), WAIT_OBJECT_0);
            CloseHandle(process);
        }
        ASSERT_TRUE(holder.running()) << "every write came while the lock was held";
        expected += uint64_t(w.processes + w.threads) * w.writesEach;
        EXPECT_EQ(view().state.notes().unrecorded.count, expected) << "a reader counts every one, during the hold";
        holder.end();
        for (int look = 0; look < 3; ++look) {
            recordNoteInLatch(stateFolder());
            EXPECT_EQ(latchNotes().unrecorded.count, expected) << "latch.dat counts every one, once, look " << look;
        }
        out32(0x378, 2);
        EXPECT_EQ(latchNotes().unrecorded.count, expected) << "and so after a recorded write";
    }
}

// A disk that takes 60 ms for each write of unrecorded.dat's note (144 bytes): a state
// folder on a slow network share.
BOOL WINAPI slowNoteWrite(HANDLE file, LPCVOID bytes, DWORD length, LPDWORD written, LPOVERLAPPED at) {
    if (length == 144) {
        Sleep(60);
    }
    return WriteFile(file, bytes, length, written, at);
}

// Three writers that give up on one hold of the lock at the same moment, on a slow disk: each
// still notes its write in unrecorded.dat, in the share of its call kept for that, rather than
// only in its own memory.
TEST_F(BusyDesktop, WritersGivingUpTogetherOnASlowDiskEachNoteTheirWrite) {
    StateFolder state = stateFolder();
    ASSERT_TRUE(recordWrite(state, 0x378, 1).recorded);
    PortLockHeld other(file(L"latch.dat"));
    ASSERT_TRUE(other.held());
    stateWriteFile = slowNoteWrite;
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> writers;
    for (uint8_t value : {0x10, 0x20, 0x30}) {
        writers.emplace_back([&, value] {
            WaitForSingleObject(start, INFINITE);
            CallDeadline call(1000);
            EXPECT_FALSE(recordWrite(state, 0x378, value).recorded);
        });
    }
    SetEvent(start);
    for (auto& writer : writers) {
        writer.join();
    }
    CloseHandle(start);
    stateWriteFile = WriteFile;
    EXPECT_EQ(view().state.notes().unrecorded.count, 3u) << "each write noted where a reader finds it";
}

// Eight writers at once and a reader that cannot always get the lock: what it reads without
// the lock may be caught half written, which is a write in progress and never damage.
TEST_F(BusyDesktop, ABusyLockIsNeverCalledDamage) {
    out32(0x378, 1);
    // The writers go on until the reads have met them often, or for a minute at most.
    std::wstring stopName = L"sondarel-busy-lock-" + std::to_wstring(GetCurrentProcessId());
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, stopName.c_str());
    ASSERT_TRUE(stop);
    std::vector<HANDLE> writers;
    for (int i = 0; i < 8; ++i) {
        writers.push_back(startPortCtl(L"burst 0x378 " + std::to_wstring(i + 1) + L" " + stopName));
        ASSERT_TRUE(writers.back());
    }
    constexpr int kMeetings = 20;
    const DWORD started = GetTickCount();
    int reads = 0, inProgress = 0, damage = 0;
    uint32_t found = 0;
    while (inProgress < kMeetings && GetTickCount() - started < 60000 &&
           WaitForMultipleObjects(static_cast<DWORD>(writers.size()), writers.data(), FALSE, 0) == WAIT_TIMEOUT) {
        PortView seen;
        readPorts(stateFolder(), seen, 1);
        ++reads;
        inProgress += seen.beingWritten;
        if (seen.unrepaired) {
            ++damage;
            found |= seen.unrepaired;
        }
    }
    SetEvent(stop);
    ASSERT_EQ(WaitForMultipleObjects(static_cast<DWORD>(writers.size()), writers.data(), TRUE, 120000), WAIT_OBJECT_0);
    uint64_t writes = 0;
    for (HANDLE writer : writers) {
        DWORD count = 0;
        GetExitCodeProcess(writer, &count);
        writes += count;
        CloseHandle(writer);
    }
    CloseHandle(stop);
    std::printf("[ figures  ] %d reads beside 8 writers (%llu writes): %d caught a write in progress, %d called damage\n",
                reads, static_cast<unsigned long long>(writes), inProgress, damage);
    EXPECT_EQ(damage, 0) << "findings " << found;
    EXPECT_EQ(inProgress, kMeetings) << "the reads did not meet the writers often in a minute";
    PortView after = view();
    EXPECT_EQ(after.unrepaired, 0u);
    EXPECT_EQ(after.state.notes().repairFound, 0u) << "and no writer found damage either";
    EXPECT_EQ(after.state.sequence(), 1 + writes);
}

// A note that could not be read is always said lost, whoever finds it: the next recorded
// write, or a writer that can only note (the lock held), whose fresh note says so when the
// monitor takes it in. What latch.dat took from the lost note stays counted, and the note
// begun in its place counts from none, whatever latch.dat took before.
TEST_F(BusyDesktop, ADamagedNoteIsAlwaysSaidLost) {
    const struct {
        const char* what;
        bool lockHeld;         // the write after the damage can only be noted
        uint64_t takenBefore;  // writes latch.dat took from the note before it was damaged
    } finders[] = {{"the next recorded write", false, 0},
                   {"a writer that can only note, then the monitor", true, 0},
                   {"a writer that can only note, after two writes taken from the lost note", true, 2}};
    for (const auto& f : finders) {
        SCOPED_TRACE(f.what);
        TemporaryFolder fresh;
        VirtualPortFolder here{fresh.path()};
        StateFolder state;
        state.path = LongPath::of(fresh.path().c_str());
        ASSERT_TRUE(recordWrite(state, 0x378, 1).recorded);
        for (uint64_t i = 0; i < f.takenBefore; ++i) {
            writeNotedDuringAHold(state, fresh.path() / L"latch.dat", {static_cast<uint8_t>(0x20 + i)});
        }
        if (f.takenBefore) {
            ASSERT_TRUE(recordWrite(state, 0x378, 1).recorded);  // takes them in
        }
        putFileBytes(fresh.path() / L"unrecorded.dat", std::string(144, '\x5A'));  // no note of any version
        if (f.lockHeld) {
            writeNotedDuringAHold(state, fresh.path() / L"latch.dat", {0x10});
            PortView before;
            readPorts(state, before);
            EXPECT_EQ(before.unrepaired & NoteLost, static_cast<uint32_t>(NoteLost)) << "a reader says it";
            EXPECT_EQ(before.state.notes().unrecorded.count, f.takenBefore + 1);
            EXPECT_EQ(recordNoteInLatch(state), NoteInLatch::Now);
        } else {
            ASSERT_TRUE(recordWrite(state, 0x378, 2).recorded);
        }
        PortView after;
        readPorts(state, after);
        EXPECT_EQ(after.state.notes().repairFound & NoteLost, static_cast<uint32_t>(NoteLost))
            << "latch.dat says a note was lost";
        EXPECT_EQ(after.state.notes().unrecorded.count, f.takenBefore + (f.lockHeld ? 1u : 0u))
            << "and counts what it took before and what was noted since";
        EXPECT_EQ(after.unrepaired, 0u) << "said, and not found again";
    }
}

// The note begun in place of a damaged one carries latch.dat's count: a latch.dat lost
// after that (deleted, or damaged past both copies of its notes) is rebuilt with the count.
TEST_F(BusyDesktop, ANoteBegunAfterDamageCarriesLatchDatsCount) {
    StateFolder state = stateFolder();
    ASSERT_TRUE(recordWrite(state, 0x378, 1).recorded);
    writeNotedDuringAHold(state, file(L"latch.dat"), {0x10, 0x20});
    ASSERT_TRUE(recordWrite(state, 0x378, 2).recorded);  // takes the two in
    putFileBytes(file(L"unrecorded.dat"), std::string(144, '\x5A'));
    ASSERT_TRUE(recordWrite(state, 0x378, 3).recorded);  // says the note lost, and begins another
    ASSERT_TRUE(DeleteFileW(file(L"latch.dat").c_str()));
    ASSERT_TRUE(recordWrite(state, 0x378, 4).recorded);  // latch.dat rebuilt from the journal
    LatchNotes notes = latchNotes();
    EXPECT_EQ(notes.unrecorded.count, 2u) << "the two writes still counted";
    EXPECT_EQ(notes.unrecorded.last.value, 0x20);
}

// Another writer, kept out by the port's lock, noting its write in unrecorded.dat while a
// recorded write is under way: at that write's first write to a file.
LongPath notingFolder;
bool noteAtNextWrite = false;
BOOL WINAPI writeWhileAnotherNotes(HANDLE file, LPCVOID bytes, DWORD length, LPDWORD written, LPOVERLAPPED at) {
    if (noteAtNextWrite) {
        noteAtNextWrite = false;
        UnrecordedWrites one{};
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        one.add(UnrecordedWrite{now, 0, ERROR_LOCK_VIOLATION, 0x378, 0x77, FailedFile::Latch});
        UnrecordedNote noted{};
        EXPECT_EQ(addToUnrecordedNote(notingFolder, one, nullptr, noted), 0u) << "the other writer noted its write";
    }
    return WriteFile(file, bytes, length, written, at);
}

// A recorded write that finds the note damaged, or missing beside a latch.dat that counts
// unrecorded writes, puts a fresh note in its place after it; a write another writer notes
// there in the meantime is kept, never overwritten by that fresh note.
TEST_F(BusyDesktop, AWriteNotedWhileAnotherIsRecordedIsKept) {
    const struct {
        const char* what;
        bool damaged;  // else missing, after one write noted and taken into latch.dat
        uint64_t counted;
    } notes[] = {{"a damaged note", true, 1}, {"no note beside a latch.dat that counts one", false, 2}};
    for (const auto& n : notes) {
        SCOPED_TRACE(n.what);
        TemporaryFolder fresh;
        StateFolder state;
        state.path = LongPath::of(fresh.path().c_str());
        ASSERT_TRUE(recordWrite(state, 0x378, 1).recorded);
        if (n.damaged) {
            putFileBytes(fresh.path() / L"unrecorded.dat", std::string(144, '\x5A'));
        } else {
            writeNotedDuringAHold(state, fresh.path() / L"latch.dat", {0x10});
            ASSERT_TRUE(recordWrite(state, 0x378, 1).recorded);  // takes it in
            ASSERT_TRUE(DeleteFileW((fresh.path() / L"unrecorded.dat").c_str()));
        }
        notingFolder = LongPath::of(fresh.path().c_str());
        noteAtNextWrite = true;
        stateWriteFile = writeWhileAnotherNotes;
        WriteOutcome outcome = recordWrite(state, 0x378, 2);
        stateWriteFile = WriteFile;
        ASSERT_TRUE(outcome.recorded);
        ASSERT_FALSE(noteAtNextWrite) << "the other writer came in the middle of the write";
        PortView seen;
        readPorts(state, seen);
        EXPECT_EQ(seen.state.notes().unrecorded.count, n.counted) << "the other writer's write counted";
        EXPECT_EQ(seen.state.notes().unrecorded.last.value, 0x77);
    }
}

// The one bound of a call covers the replay of a long journal too: latch.dat held, so that
// every read replays the journal from its start.
TEST_F(BusyDesktop, OneBoundCoversTheReplayOfALongJournal) {
    constexpr uint64_t kRecords = 5000000;
    {
        HANDLE journal = CreateFileW(file(L"journal.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(journal, INVALID_HANDLE_VALUE);
        std::string buffer;
        FILETIME time{0xD53E8000u, 0x01DC7A5Fu};
        for (uint64_t sequence = 1; sequence <= kRecords; ++sequence) {
            char line[kLongestRecordLine];
            int length = formatRecord({sequence, time, 0x378, static_cast<uint8_t>(sequence)}, line);
            buffer.append(line, static_cast<size_t>(length));
            if (buffer.size() > (1 << 20) || sequence == kRecords) {
                DWORD written = 0;
                ASSERT_TRUE(WriteFile(journal, buffer.data(), static_cast<DWORD>(buffer.size()), &written, nullptr));
                buffer.clear();
            }
        }
        CloseHandle(journal);
    }
    ASSERT_TRUE(recordWrite(stateFolder(), 0x378, 1).recorded);  // latch.dat made from it, in no call's bound
    Process holder;
    hold(holder, L"latch.dat");
    double longestOut = 0, longestIn = 0;
    for (int i = 0; i < 2; ++i) {
        auto start = std::chrono::steady_clock::now();
        out32(0x378, static_cast<short>(0x40 + i));
        auto between = std::chrono::steady_clock::now();
        EXPECT_EQ(inp32(0x378), 0x40 + i) << "this process reads back what it wrote";
        auto end = std::chrono::steady_clock::now();
        longestOut = std::max(longestOut, std::chrono::duration<double, std::milli>(between - start).count());
        longestIn = std::max(longestIn, std::chrono::duration<double, std::milli>(end - between).count());
    }
    std::printf("[ figures  ] latch.dat held, %llu records: longest Out32 %.0f ms, Inp32 %.0f ms\n",
                static_cast<unsigned long long>(kRecords), longestOut, longestIn);
    EXPECT_LT(longestOut, 2500.0);  // about 2 s: generous against a loaded machine
    EXPECT_LT(longestIn, 2500.0);
    EXPECT_TRUE(holder.running());
    holder.end();
    EXPECT_EQ(inp32(0x378), 0x41) << "still this process's own write once the files can be read through in time";
    ASSERT_EQ(runPortCtl(L"write 0x378 0x66"), 0u);
    EXPECT_EQ(inp32(0x378), 0x66) << "and another program's write after it, once recorded";
    out32(0x378, 0x55);
    PortView seen = view();
    EXPECT_EQ(seen.state.sequence(), kRecords + 3) << "the writes after the hold are recorded";
    EXPECT_EQ(seen.state.notes().unrecorded.count, 2u) << "and the two during it counted";
}

// The longest Out32 and Inp32 under each kind of hold, retries of every file and the lock
// included: one bound for the whole call.
TEST_F(BusyDesktop, EachCallReturnsWithinOneBoundWhateverIsHeld) {
    const std::vector<std::vector<std::wstring>> holds = {
        {L"latch.dat"}, {L"journal.txt"}, {L"lock"}, {L"latch.dat", L"journal.txt", L"unrecorded.dat"}};
    for (const auto& held : holds) {
        std::wstring what;
        for (const auto& h : held) {
            what += (what.empty() ? L"" : L" + ") + h;
        }
        SCOPED_TRACE(std::filesystem::path(what).string());
        out32(0x378, 1);
        std::vector<Process> holders(held.size());
        for (size_t i = 0; i < held.size(); ++i) {
            if (held[i] == L"unrecorded.dat") {
                putFileBytes(file(L"unrecorded.dat"), "");
            }
            hold(holders[i], held[i]);
        }
        double longestOut = 0, longestIn = 0;
        for (int i = 0; i < 3; ++i) {
            auto start = std::chrono::steady_clock::now();
            out32(0x378, static_cast<short>(0x40 + i));
            auto between = std::chrono::steady_clock::now();
            EXPECT_EQ(inp32(0x378), 0x40 + i);
            auto end = std::chrono::steady_clock::now();
            longestOut = std::max(longestOut, std::chrono::duration<double, std::milli>(between - start).count());
            longestIn = std::max(longestIn, std::chrono::duration<double, std::milli>(end - between).count());
        }
        std::printf("[ figures  ] %s held: longest Out32 %.0f ms, Inp32 %.0f ms\n", std::filesystem::path(what).string().c_str(),
                    longestOut, longestIn);
        // About 2 s: generous against a loaded machine, short of two retried opens in a row.
        EXPECT_LT(longestOut, 2500.0);
        EXPECT_LT(longestIn, 2500.0);
        for (auto& holder : holders) {
            EXPECT_TRUE(holder.running()) << "still held when the calls came back";
            holder.end();
        }
    }
}

// Writers in several processes at once, and a write that waits out a hold of the lock:
// each record is stamped once its writer holds the lock, so none is earlier than the one
// before it, and the waiting write is stamped after the hold.
TEST_F(BusyDesktop, RecordsAreStampedInTurn) {
    std::vector<HANDLE> running;
    for (int i = 0; i < 4; ++i) {
        running.push_back(startPortCtl(L"write 0x378 " + std::to_wstring(i + 1) + L" 400"));
        ASSERT_TRUE(running.back());
    }
    ASSERT_EQ(WaitForMultipleObjects(static_cast<DWORD>(running.size()), running.data(), TRUE, 300000), WAIT_OBJECT_0);
    for (HANDLE process : running) {
        CloseHandle(process);
    }
    auto records = journalRecords(fileBytes(file(L"journal.txt")));
    ASSERT_EQ(records.size(), 1600u);
    int back = 0;
    for (size_t i = 1; i < records.size(); ++i) {
        back += records[i].time < records[i - 1].time;
    }
    EXPECT_EQ(back, 0) << "records stamped earlier than the one before";

    Process holder;
    auto mark = file(L"held");
    startHolder(holder, L"lock \"" + folder.path().wstring() + L"\" 1000 \"" + mark.wstring() + L"\"");
    for (int i = 0; i < 2000 && holder.running() && !std::filesystem::exists(mark); ++i) {
        Sleep(5);
    }
    ASSERT_TRUE(std::filesystem::exists(mark));
    SYSTEMTIME heldSince{};
    GetSystemTime(&heldSince);
    out32(0x378, 0x55);
    auto last = journalRecords(fileBytes(file(L"journal.txt"))).back();
    ASSERT_EQ(last.value, 0x55u) << "the write waited the hold out";
    FILETIME since{};
    SystemTimeToFileTime(&heldSince, &since);
    ULARGE_INTEGER ticks{{since.dwLowDateTime, since.dwHighDateTime}};
    ticks.QuadPart += 900 * 10000ull;  // most of the second's hold, in 100 ns
    FILETIME expected{ticks.LowPart, ticks.HighPart};
    SYSTEMTIME bound{};
    FileTimeToSystemTime(&expected, &bound);
    char boundText[32];
    std::snprintf(boundText, sizeof boundText, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", bound.wYear, bound.wMonth, bound.wDay,
                  bound.wHour, bound.wMinute, bound.wSecond, bound.wMilliseconds);
    EXPECT_GE(last.time, std::string(boundText)) << "stamped after the hold, not when it began to wait";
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

}  // namespace
