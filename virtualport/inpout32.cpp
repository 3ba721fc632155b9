// A port I/O library that keeps its ports in files instead of hardware, so that the
// program can run, be watched and be tested on a PC without a parallel port. It shows
// no UI and never fails its caller: a write that cannot be recorded is said in latch.dat
// or unrecorded.dat for the monitor, and this process still reads back what it wrote.
#include <windows.h>

#include "FileBytes.h"
#include "PortStore.h"

namespace {

// One bound for a whole Out32 or Inp32, whatever another program holds: every retry and
// lock wait ends by then, leaving a few milliseconds to note what could not be recorded.
constexpr DWORD kCallWaitMs = 1900;

struct ProcessLatch {
    uint8_t value;
    // When this process's last write to the port was not recorded: one more than the
    // port's write count in the files at that moment. 0 once recorded.
    uint32_t unrecordedAfter;
};

// On the heap rather than in the image: zeroed static tables would be stored in the file.
ProcessLatch* processLatches() {
    static ProcessLatch* volatile table = nullptr;
    if (!table) {
        void* made = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 65536 * sizeof(ProcessLatch));
        if (made && InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&table), made, nullptr)) {
            HeapFree(GetProcessHeap(), 0, made);  // another thread was first
        }
    }
    return table;
}

uint32_t writesInFiles(const StateFolder& folder, uint16_t address, uint8_t* value, DWORD lockWaitMs) {
    PortView view;
    readPorts(folder, view, lockWaitMs);
    const PortLatch* latch = view.state.find(address);
    if (value) {
        *value = latch ? latch->value : 0;
    }
    return latch ? latch->writes : 0;
}

}  // namespace

extern "C" __declspec(dllexport) void __stdcall Out32(short portAddress, short portValue) {
    auto address = static_cast<uint16_t>(portAddress);
    auto value = static_cast<uint8_t>(portValue & 0xFF);
    CallDeadline deadline(kCallWaitMs);
    StateFolder folder = stateFolder();
    bool recorded = recordWrite(folder, address, value).recorded;
    if (ProcessLatch* latches = processLatches()) {
        latches[address].value = value;
        latches[address].unrecordedAfter = recorded ? 0 : writesInFiles(folder, address, nullptr, 0) + 1;
    }
}

extern "C" __declspec(dllexport) short __stdcall Inp32(short portAddress) {
    auto address = static_cast<uint16_t>(portAddress);
    CallDeadline deadline(kCallWaitMs);
    uint8_t recorded = 0;
    uint32_t writes = writesInFiles(stateFolder(), address, &recorded, kLockWaitMs);
    ProcessLatch* latches = processLatches();
    return latches && latches[address].unrecordedAfter == writes + 1 ? latches[address].value : recorded;
}
