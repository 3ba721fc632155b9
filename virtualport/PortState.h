#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

// The virtual port's latches, kept in a small file so that they outlive the process
// that wrote them, as a real port's do. Every process that uses the file takes a lock
// on it first, so nobody sees a half-written state.

// A path in the state folder; longer paths than Windows' classic limit are not kept.
struct StatePath {
    wchar_t text[MAX_PATH];
};

// The folder of the state file and the journal: %VIRTUALPORT_DIR% when set, else
// VirtualPort in the user's local application data. Writers create it when missing.
std::optional<StatePath> stateFolder();

// The path of a file in the state folder.
std::optional<StatePath> pathInFolder(const StatePath& folder, const wchar_t* name);

struct PortLatch {
    uint16_t address;
    uint8_t value;
    uint8_t reserved;
    uint32_t writes;
    FILETIME lastWrite;  // UTC
};

// The latches of the ports written so far, in the order they were first written.
class PortState {
public:
    PortState() = default;
    PortState(const PortState&) = delete;
    PortState& operator=(const PortState&) = delete;
    ~PortState();

    uint64_t sequence = 0;  // writes to any port, ever

    const PortLatch* find(uint16_t address) const;
    PortLatch* findOrAdd(uint16_t address);  // null only when memory runs out
    uint32_t count() const { return count_; }
    const PortLatch* latches() const { return latches_; }
    PortLatch* latches() { return latches_; }
    bool resize(uint32_t count);

private:
    PortLatch* latches_ = nullptr;  // on the process heap: no exceptions, no C++ runtime
    uint32_t count_ = 0;
};

// An open, locked state file. Exclusive for writers, shared for readers.
class LockedState {
public:
    enum class Access { Read, Write };

    static std::optional<LockedState> open(const StatePath& folder, Access access);
    LockedState(LockedState&& other) noexcept;
    LockedState& operator=(LockedState&&) = delete;
    ~LockedState();

    void read(PortState& state) const;
    bool write(const PortState& state) const;

private:
    explicit LockedState(HANDLE file) : file_(file) {}
    HANDLE file_;
};
