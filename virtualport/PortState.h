#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The virtual port's latches, kept in a small file so that they outlive the process
// that wrote them, as a real port's do. Every process that uses the file takes a lock
// on it first, so nobody sees a half-written state.

// The folder of the state file and the journal: %VIRTUALPORT_DIR% when set, else
// VirtualPort in the user's local application data.
std::optional<std::vector<wchar_t>> stateFolder();

struct PortLatch {
    uint16_t address;
    uint8_t value;
    uint8_t reserved;
    uint32_t writes;
    FILETIME lastWrite;  // UTC
};

struct PortState {
    uint64_t sequence = 0;  // writes to any port, ever
    std::vector<PortLatch> latches;

    const PortLatch* find(uint16_t address) const;
    PortLatch& findOrAdd(uint16_t address);
};

// An open, locked state file. Exclusive for writers, shared for readers.
class LockedState {
public:
    enum class Access { Read, Write };

    static std::optional<LockedState> open(std::span<const wchar_t> folder, Access access);
    LockedState(LockedState&& other) noexcept;
    LockedState& operator=(LockedState&&) = delete;
    ~LockedState();

    PortState read() const;
    bool write(const PortState& state) const;

private:
    explicit LockedState(HANDLE file) : file_(file) {}
    HANDLE file_;
};

// The path of a file in the state folder.
std::vector<wchar_t> pathInFolder(std::span<const wchar_t> folder, const wchar_t* name);
