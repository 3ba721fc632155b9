#include "StateFile.h"

WriteFileFunction stateWriteFile = WriteFile;
ReadFileFunction stateReadFile = ReadFile;

namespace {

constexpr int kRetries = 10;
constexpr DWORD kRetryStepMs = 25;

OVERLAPPED at(uint64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

DWORD lastError() {
    DWORD error = GetLastError();
    return error ? error : ERROR_WRITE_FAULT;
}

// Errors that another program's brief hold of the file gives; access denied only on
// opening (a file a scanner has open for deletion, or just made, says so).
bool heldByAnother(DWORD error, bool opening) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || (opening && error == ERROR_ACCESS_DENIED);
}

// Runs `operation` (which returns an error code) until it works, fails for another
// reason, or the tries run out.
template <typename Operation>
DWORD retried(Operation operation, bool opening = false, int retries = kRetries) {
    DWORD error = operation();
    for (int attempt = 0; attempt < retries && heldByAnother(error, opening); ++attempt) {
        DWORD pause = kRetryStepMs * (attempt + 1);
        DWORD left = callTimeLeft();
        if (left == 0) {
            break;
        }
        Sleep(pause < left ? pause : left);
        error = operation();
    }
    return error;
}

}  // namespace

HANDLE openStateFile(const wchar_t* path, bool write, bool waitForHolder) {
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = retried([&]() -> DWORD {
        file = CreateFileW(path, write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | (write ? 0 : FILE_SHARE_DELETE), nullptr,
                           write ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            return 0;
        }
        DWORD failure = lastError();
        // A folder in the file's place denies access for good: no point in waiting.
        DWORD attributes = failure == ERROR_ACCESS_DENIED ? GetFileAttributesW(path) : INVALID_FILE_ATTRIBUTES;
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_DIRECTORY
                                                                                                : failure;
    }, true, waitForHolder ? kRetries : 0);
    if (file == INVALID_HANDLE_VALUE) {
        SetLastError(error == ERROR_DIRECTORY ? ERROR_ACCESS_DENIED : error);
    }
    return file;
}

DWORD lockWithin(HANDLE file, uint64_t offset, bool exclusive, DWORD waitMs) {
    DWORD left = callTimeLeft();
    waitMs = waitMs < left ? waitMs : left;
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    DWORD started = GetTickCount();
    DWORD pause = 1;
    for (;;) {
        OVERLAPPED position = at(offset);
        if (LockFileEx(file, flags, 0, 1, 0, &position)) {
            return 0;
        }
        DWORD error = lastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            return error;
        }
        DWORD waited = GetTickCount() - started;
        if (waited >= waitMs) {
            return ERROR_LOCK_VIOLATION;
        }
        // Short pauses first: the lock is held for a millisecond or two by a writer.
        Sleep(pause < waitMs - waited ? pause : waitMs - waited);
        pause = pause < kRetryStepMs ? pause * 2 : kRetryStepMs;
    }
}

DWORD unlockAt(HANDLE file, uint64_t offset) {
    OVERLAPPED position = at(offset);
    return UnlockFileEx(file, 0, 1, 0, &position) ? 0 : lastError();
}

DWORD writeWhole(HANDLE file, uint64_t offset, const void* bytes, DWORD length) {
    auto next = static_cast<const char*>(bytes);
    while (length > 0) {
        DWORD written = 0;
        DWORD error = retried([&]() -> DWORD {
            OVERLAPPED position = at(offset);
            return stateWriteFile(file, next, length, &written, &position) ? 0 : lastError();
        });
        if (error) {
            return error;
        }
        if (written == 0) {
            return ERROR_WRITE_FAULT;  // no progress and no reason given
        }
        next += written;
        offset += written;
        length -= written;
    }
    return 0;
}

DWORD readAt(HANDLE file, uint64_t offset, void* bytes, DWORD length, DWORD& got) {
    return retried([&]() -> DWORD {
        OVERLAPPED position = at(offset);
        got = 0;
        if (!stateReadFile(file, bytes, length, &got, &position) && GetLastError() != ERROR_HANDLE_EOF) {
            return lastError();
        }
        return 0;
    });
}

DWORD readFromStart(HANDLE file, void* bytes, DWORD length, DWORD& got) {
    return retried([&]() -> DWORD {
        LARGE_INTEGER start{};
        got = 0;
        if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) ||
            (!stateReadFile(file, bytes, length, &got, nullptr) && GetLastError() != ERROR_HANDLE_EOF)) {
            return lastError();
        }
        return 0;
    });
}

DWORD sizeOf(HANDLE file, uint64_t& size) {
    LARGE_INTEGER bytes{};
    if (!GetFileSizeEx(file, &bytes)) {
        return lastError();
    }
    size = static_cast<uint64_t>(bytes.QuadPart);
    return 0;
}

DWORD cutTo(HANDLE file, uint64_t size) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
        return lastError();
    }
    return 0;
}

StateFile::~StateFile() { reset(INVALID_HANDLE_VALUE); }

HANDLE StateFile::release() {
    if (locked_) {
        unlockAt(handle_, kLockOffset);
        locked_ = false;
    }
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
}

void StateFile::reset(HANDLE handle) {
    HANDLE old = release();
    if (old != INVALID_HANDLE_VALUE) {
        CloseHandle(old);
    }
    handle_ = handle;
}

DWORD StateFile::lock(bool exclusive, DWORD waitMs) {
    DWORD error = lockWithin(handle_, kLockOffset, exclusive, waitMs);
    locked_ = error == 0;
    return error;
}
