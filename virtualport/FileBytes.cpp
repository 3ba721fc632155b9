#include "FileBytes.h"

WriteFileFunction stateWriteFile = WriteFile;

namespace {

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

}  // namespace

DWORD writeWhole(HANDLE file, uint64_t offset, const void* bytes, DWORD length) {
    auto next = static_cast<const char*>(bytes);
    while (length > 0) {
        OVERLAPPED position = at(offset);
        DWORD written = 0;
        if (!stateWriteFile(file, next, length, &written, &position)) {
            return lastError();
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
    OVERLAPPED position = at(offset);
    got = 0;
    if (!ReadFile(file, bytes, length, &got, &position) && GetLastError() != ERROR_HANDLE_EOF) {
        return lastError();
    }
    return 0;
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
