// The virtual port behaves as a latch that outlives its writer, journals every write
// in order, and keeps both right with several writers at once.
#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <string>

#include "TestPaths.h"
#include "VirtualPortFiles.h"

namespace {

using Out32Entry = void(__stdcall*)(short, short);
using Inp32Entry = short(__stdcall*)(short);

class VirtualPort : public testing::Test {
protected:
    void SetUp() override {
        library = LoadLibraryW((programFolder() / L"inpout32.dll").c_str());
        ASSERT_NE(library, nullptr);
        out32 = reinterpret_cast<Out32Entry>(reinterpret_cast<void (*)()>(GetProcAddress(library, "Out32")));
        inp32 = reinterpret_cast<Inp32Entry>(reinterpret_cast<void (*)()>(GetProcAddress(library, "Inp32")));
        ASSERT_TRUE(out32 && inp32);
    }

    // Runs portctl in a process of its own, with this test's port folder.
    HANDLE startPortCtl(const std::wstring& arguments) {
        std::wstring command = L"\"" + (programFolder() / L"portctl.exe").wstring() + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
            ADD_FAILURE() << "portctl did not start";
            return nullptr;
        }
        CloseHandle(process.hThread);
        return process.hProcess;
    }

    DWORD runPortCtl(const std::wstring& arguments) {
        HANDLE process = startPortCtl(arguments);
        DWORD exitCode = 0xFFFFFFFF;
        if (process) {
            WaitForSingleObject(process, 60000);
            GetExitCodeProcess(process, &exitCode);
            CloseHandle(process);
        }
        return exitCode;
    }

    TemporaryFolder folder;
    VirtualPortFolder port{folder.path()};
    HMODULE library = nullptr;
    Out32Entry out32 = nullptr;
    Inp32Entry inp32 = nullptr;
};

TEST_F(VirtualPort, KeepsTheLastByteWrittenToEachPort) {
    EXPECT_EQ(inp32(0x378), 0) << "a port never written reads 0";
    out32(0x378, 0x1A5);
    EXPECT_EQ(inp32(0x378), 0xA5) << "only the low byte is latched";
    out32(0x378, 1);
    out32(0x37A, 0x0C);
    EXPECT_EQ(inp32(0x378), 1);
    EXPECT_EQ(inp32(0x37A), 0x0C);
    out32(static_cast<short>(0xFFFF), 7);
    EXPECT_EQ(inp32(static_cast<short>(0xFFFF)), 7) << "addresses above 0x7FFF are ports too";
}

TEST_F(VirtualPort, LatchOutlivesTheProcessThatWroteIt) {
    ASSERT_EQ(runPortCtl(L"write 0x378 0x81"), 0u);
    EXPECT_EQ(runPortCtl(L"read 0x378"), 0x81u);
    EXPECT_EQ(inp32(0x378), 0x81);
    out32(0x378, 0);
    EXPECT_EQ(runPortCtl(L"read 0x378"), 0u);
}

TEST_F(VirtualPort, JournalsEveryWriteInOrder) {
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
        EXPECT_EQ(journal[i].time.size(), std::string("2026-12-21T08:40:00.123Z").size()) << journal[i].time;
    }
}

TEST_F(VirtualPort, TwoWritersAtOnceLoseNothingAndTearNothing) {
    constexpr int kWrites = 400;
    HANDLE writers[] = {startPortCtl(L"write 888 1 " + std::to_wstring(kWrites)),
                        startPortCtl(L"write 888 3 " + std::to_wstring(kWrites))};
    ASSERT_TRUE(writers[0] && writers[1]);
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
    EXPECT_EQ(values.count(1), static_cast<size_t>(kWrites / 2));
    EXPECT_EQ(values.count(3), static_cast<size_t>(kWrites / 2));
    EXPECT_EQ(values.count(0), static_cast<size_t>(kWrites));
    EXPECT_EQ(static_cast<unsigned>(inp32(888)), journal.back().value) << "the latch holds the last journalled write";
}

TEST_F(VirtualPort, FolderThatCannotBeWrittenStillLetsCallsReturn) {
    VirtualPortFolder unwritable{folder.path() / L"missing" / L"deeper"};
    out32(0x378, 0x42);
    EXPECT_EQ(inp32(0x378), 0x42) << "the process still reads back what it wrote";
    EXPECT_FALSE(std::filesystem::exists(folder.path() / L"missing"));
}

}  // namespace
