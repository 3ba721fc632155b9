// The two commands write whole bytes to the data register at 888, once per command,
// through the virtual port library that stands beside this test program.
#include <gtest/gtest.h>
#include <windows.h>

#include "Module1.h"
#include "SwitchCommands.h"
#include "TestPaths.h"
#include "VirtualPortFiles.h"

namespace {

class SwitchCommands : public testing::Test {
protected:
    TemporaryFolder folder;
    VirtualPortFolder port{folder.path()};

    std::vector<std::pair<unsigned, unsigned>> writes() {
        std::vector<std::pair<unsigned, unsigned>> result;
        for (const JournalLine& line : readJournal(folder.path())) {
            result.emplace_back(line.address, line.value);
        }
        return result;
    }
};

using Writes = std::vector<std::pair<unsigned, unsigned>>;

TEST_F(SwitchCommands, EachCommandWritesItsByteOnceInClickOrder) {
    struct Case {
        std::vector<EntryCall<void> (*)()> clicks;
        Writes expected;
    };
    const Case cases[] = {
        {{switchOn, switchOn}, {{888, 1}, {888, 1}}},            // twice on: written twice, stays on
        {{switchOff}, {{888, 0}}},                                // off before any on
        {{switchOn, switchOff, switchOn, switchOff, switchOn},    // quick alternation
         {{888, 1}, {888, 0}, {888, 1}, {888, 0}, {888, 1}}},
    };
    for (const Case& c : cases) {
        DeleteFileW((folder.path() / L"journal.txt").c_str());
        for (auto click : c.clicks) {
            ASSERT_TRUE(click().has_value());
        }
        EXPECT_EQ(writes(), c.expected);
    }
}

TEST_F(SwitchCommands, SwitchOnLeavesExactlyD0HighWhateverTheOtherLinesHeld) {
    ASSERT_TRUE(Module1::Out32(888, 0xFF).has_value());
    ASSERT_TRUE(switchOn().has_value());
    EXPECT_EQ(Module1::Inp32(888).value(), 0x01);
    ASSERT_TRUE(switchOff().has_value());
    EXPECT_EQ(Module1::Inp32(888).value(), 0x00);
}

}  // namespace
