#include "PortState.h"

#include <cstring>
#include <cwchar>

namespace {

constexpr char kMagic[8] = {'V', 'P', 'O', 'R', 'T', 'S', 'T', '1'};

struct FileHeader {
    char magic[8];
    uint64_t sequence;
    uint32_t count;
    uint32_t reserved;
};

// Locks a byte far past the end of the file: Windows locks are mandatory, and a
// lock on the data itself would make plain reads of it fail.
constexpr DWORD kLockOffsetHigh = 1;

constexpr uint32_t kMostPorts = 65536;

// `variable`'s value, with `below` appended as a subfolder when given.
std::optional<StatePath> environmentFolder(const wchar_t* variable, const wchar_t* below) {
    StatePath folder{};
    DWORD length = GetEnvironmentVariableW(variable, folder.text, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return std::nullopt;
    }
    if (below) {
        return pathInFolder(folder, below);
    }
    return folder;
}

}  // namespace

std::optional<StatePath> stateFolder() {
    auto folder = environmentFolder(L"VIRTUALPORT_DIR", nullptr);
    if (!folder) {
        folder = environmentFolder(L"LOCALAPPDATA", L"VirtualPort");
    }
    if (!folder) {
        folder = environmentFolder(L"APPDATA", L"VirtualPort");  // Windows XP
    }
    return folder;
}

std::optional<StatePath> pathInFolder(const StatePath& folder, const wchar_t* name) {
    StatePath path = folder;
    size_t length = wcslen(path.text);
    while (length > 0 && path.text[length - 1] == L'\\') {
        --length;
    }
    size_t nameLength = wcslen(name);
    if (length + 1 + nameLength >= MAX_PATH) {
        return std::nullopt;
    }
    path.text[length] = L'\\';
    wcscpy(path.text + length + 1, name);
    return path;
}

PortState::~PortState() {
    if (latches_) {
        HeapFree(GetProcessHeap(), 0, latches_);
    }
}

bool PortState::resize(uint32_t count) {
    if (count > kMostPorts) {
        return false;
    }
    SIZE_T bytes = (count ? count : 1) * sizeof(PortLatch);
    void* grown = latches_ ? HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, latches_, bytes)
                           : HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
    if (!grown) {
        return false;
    }
    latches_ = static_cast<PortLatch*>(grown);
    count_ = count;
    return true;
}

const PortLatch* PortState::find(uint16_t address) const {
    for (uint32_t i = 0; i < count_; ++i) {
        if (latches_[i].address == address) {
            return &latches_[i];
        }
    }
    return nullptr;
}

PortLatch* PortState::findOrAdd(uint16_t address) {
    if (auto found = const_cast<PortLatch*>(find(address))) {
        return found;
    }
    if (!resize(count_ + 1)) {
        return nullptr;
    }
    latches_[count_ - 1] = PortLatch{address, 0, 0, 0, {}};
    return &latches_[count_ - 1];
}

std::optional<LockedState> LockedState::open(const StatePath& folder, Access access) {
    auto path = pathInFolder(folder, L"latch.dat");
    if (!path) {
        return std::nullopt;
    }
    // Readers never create or change anything: a port nobody wrote reads 0.
    bool write = access == Access::Write;
    auto openFile = [&] {
        return CreateFileW(path->text, write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           write ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE file = openFile();
    // The folder is made on the first write, not looked for on every call.
    if (file == INVALID_HANDLE_VALUE && write && GetLastError() == ERROR_PATH_NOT_FOUND &&
        CreateDirectoryW(folder.text, nullptr)) {
        file = openFile();
    }
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    DWORD mode = write ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    if (!LockFileEx(file, mode, 0, 1, 0, &at)) {
        CloseHandle(file);
        return std::nullopt;
    }
    return LockedState(file);
}

LockedState::LockedState(LockedState&& other) noexcept : file_(other.file_) { other.file_ = INVALID_HANDLE_VALUE; }

LockedState::~LockedState() {
    if (file_ != INVALID_HANDLE_VALUE) {
        OVERLAPPED at{};
        at.OffsetHigh = kLockOffsetHigh;
        UnlockFileEx(file_, 0, 1, 0, &at);
        CloseHandle(file_);
    }
}

void LockedState::read(PortState& state) const {
    FileHeader header{};
    DWORD got = 0;
    SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
    if (!ReadFile(file_, &header, sizeof header, &got, nullptr) || got != sizeof header ||
        memcmp(header.magic, kMagic, sizeof kMagic) != 0 || !state.resize(header.count)) {
        state.resize(0);  // new, or not ours: all latches at zero
        return;
    }
    DWORD bytes = header.count * static_cast<DWORD>(sizeof(PortLatch));
    if (bytes && (!ReadFile(file_, state.latches(), bytes, &got, nullptr) || got != bytes)) {
        state.resize(0);
        return;
    }
    state.sequence = header.sequence;
}

bool LockedState::write(const PortState& state) const {
    FileHeader header{};
    memcpy(header.magic, kMagic, sizeof kMagic);
    header.sequence = state.sequence;
    header.count = state.count();
    DWORD bytes = state.count() * static_cast<DWORD>(sizeof(PortLatch));
    DWORD written = 0, latchesWritten = 0;
    SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
    return WriteFile(file_, &header, sizeof header, &written, nullptr) && written == sizeof header &&
           (bytes == 0 || (WriteFile(file_, state.latches(), bytes, &latchesWritten, nullptr) && latchesWritten == bytes)) &&
           SetEndOfFile(file_);
}
