#pragma once
// Writes that can only be noted: this process holds the port's lock on a handle of its own,
// as another program would, and each write gives up after 50 ms.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>

#include "CallDeadline.h"
#include "PortFiles.h"
#include "VirtualPortFiles.h"

inline void writeNotedDuringAHold(const StateFolder& state, const std::filesystem::path& latch,
                                  std::initializer_list<uint8_t> values) {
    PortLockHeld other(latch);
    ASSERT_TRUE(other.held());
    for (uint8_t value : values) {
        CallDeadline soon(50);
        ASSERT_FALSE(recordWrite(state, 0x378, value).recorded);
    }
}
