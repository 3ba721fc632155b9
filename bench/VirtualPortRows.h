#pragma once

#include <string>

// The virtual port's rows of the benchmark: a write against the least writer of the same
// files, the first write on a long journal without latch.dat, a write with many ports,
// the longest Out32 while a file or the lock is held, and the monitor's processor time
// while nothing changes. `folder` holds monitor.exe and puerto-virtual\inpout32.dll;
// each finished line goes to `print`.
void virtualPortRows(const std::wstring& folder, void (*print)(const char* line));
