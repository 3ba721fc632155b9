#pragma once

#include <windows.h>

#include <cstdint>

#include "PortState.h"

// One line per write, appended to journal.txt in the state folder:
//   <sequence> <UTC time, ISO 8601 with milliseconds> 0x<address> 0x<value>
// Callers hold the state lock, so lines keep the order of their sequence numbers.
bool appendToJournal(const StatePath& folder, uint64_t sequence, const FILETIME& time, uint16_t address,
                     uint8_t value);
