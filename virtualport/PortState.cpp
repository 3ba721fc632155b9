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

std::optional<std::vector<wchar_t>> environmentFolder(const wchar_t* variable, const wchar_t* below) {
    DWORD length = GetEnvironmentVariableW(variable, nullptr, 0);
    if (length == 0) {
        return std::nullopt;
    }
    std::vector<wchar_t> folder(length);
    if (GetEnvironmentVariableW(variable, folder.data(), length) + 1 != length) {
        return std::nullopt;
    }
    folder.pop_back();  // the terminator
    if (below) {
        folder.push_back(L'\\');
        folder.insert(folder.end(), below, below + wcslen(below));
    }
    folder.push_back(L'\0');
    return folder;
}

}  // namespace

std::optional<std::vector<wchar_t>> stateFolder() {
    auto folder = environmentFolder(L"VIRTUALPORT_DIR", nullptr);
    if (!folder) {
        folder = environmentFolder(L"LOCALAPPDATA", L"VirtualPort");
    }
    if (!folder) {
        folder = environmentFolder(L"APPDATA", L"VirtualPort");  // Windows XP
    }
    if (folder) {
        CreateDirectoryW(folder->data(), nullptr);
    }
    return folder;
}

std::vector<wchar_t> pathInFolder(std::span<const wchar_t> folder, const wchar_t* name) {
    std::vector<wchar_t> path(folder.begin(), folder.end());
    while (!path.empty() && path.back() == L'\0') {
        path.pop_back();
    }
    path.push_back(L'\\');
    path.insert(path.end(), name, name + wcslen(name));
    path.push_back(L'\0');
    return path;
}

const PortLatch* PortState::find(uint16_t address) const {
    for (const PortLatch& latch : latches) {
        if (latch.address == address) {
            return &latch;
        }
    }
    return nullptr;
}

PortLatch& PortState::findOrAdd(uint16_t address) {
    for (PortLatch& latch : latches) {
        if (latch.address == address) {
            return latch;
        }
    }
    return latches.emplace_back(PortLatch{address, 0, 0, 0, {}});
}

std::optional<LockedState> LockedState::open(std::span<const wchar_t> folder, Access access) {
    auto path = pathInFolder(folder, L"latch.dat");
    HANDLE file = CreateFileW(path.data(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    DWORD mode = access == Access::Write ? LOCKFILE_EXCLUSIVE_LOCK : 0;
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

PortState LockedState::read() const {
    PortState state;
    FileHeader header{};
    DWORD got = 0;
    SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
    if (!ReadFile(file_, &header, sizeof header, &got, nullptr) || got != sizeof header ||
        memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.count > 65536) {
        return state;  // new, or not ours: start from all-zero latches
    }
    std::vector<PortLatch> latches(header.count);
    DWORD bytes = static_cast<DWORD>(latches.size() * sizeof(PortLatch));
    if (ReadFile(file_, latches.data(), bytes, &got, nullptr) && got == bytes) {
        state.sequence = header.sequence;
        state.latches = std::move(latches);
    }
    return state;
}

bool LockedState::write(const PortState& state) const {
    FileHeader header{};
    memcpy(header.magic, kMagic, sizeof kMagic);
    header.sequence = state.sequence;
    header.count = static_cast<uint32_t>(state.latches.size());
    std::vector<char> bytes(sizeof header + state.latches.size() * sizeof(PortLatch));
    memcpy(bytes.data(), &header, sizeof header);
    memcpy(bytes.data() + sizeof header, state.latches.data(), state.latches.size() * sizeof(PortLatch));

    DWORD written = 0;
    SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
    return WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size() && SetEndOfFile(file_);
}
