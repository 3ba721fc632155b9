// A port library that keeps the last value and does nothing else, so that figures taken
// in the benchmark's own process show the channel and the click path, not file writes.
#include <windows.h>

namespace {

volatile short latch;

}  // namespace

extern "C" __declspec(dllexport) void __stdcall Out32(short, short portValue) { latch = portValue; }

extern "C" __declspec(dllexport) short __stdcall Inp32(short) { return latch; }
