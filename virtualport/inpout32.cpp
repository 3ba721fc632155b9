// A port I/O library that keeps its ports in files instead of hardware, so that the
// program can run, be watched and be tested on a PC without a parallel port. It shows
// no UI and never fails its caller: a folder that cannot be written only costs the
// persistence, and reads then fall back to what this process wrote.
#include <windows.h>

#include "Journal.h"
#include "PortState.h"

namespace {

uint8_t processLatches[65536];

}  // namespace

extern "C" __declspec(dllexport) void __stdcall Out32(short portAddress, short portValue) {
    auto address = static_cast<uint16_t>(portAddress);
    auto value = static_cast<uint8_t>(portValue & 0xFF);
    processLatches[address] = value;

    auto folder = stateFolder();
    if (!folder) {
        return;
    }
    auto locked = LockedState::open(*folder, LockedState::Access::Write);
    if (!locked) {
        return;
    }
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    PortState state;
    locked->read(state);
    PortLatch* latch = state.findOrAdd(address);
    if (!latch) {
        return;
    }
    latch->value = value;
    latch->writes += 1;
    latch->lastWrite = now;
    state.sequence += 1;
    if (locked->write(state)) {
        appendToJournal(*folder, state.sequence, now, address, value);
    }
}

extern "C" __declspec(dllexport) short __stdcall Inp32(short portAddress) {
    auto address = static_cast<uint16_t>(portAddress);
    auto folder = stateFolder();
    if (folder) {
        if (auto locked = LockedState::open(*folder, LockedState::Access::Read)) {
            PortState state;
            locked->read(state);
            const PortLatch* latch = state.find(address);
            return latch ? latch->value : 0;
        }
    }
    return processLatches[address];
}
