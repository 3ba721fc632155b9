#pragma once

#include <windows.h>

#include <cstdint>

// The few file operations the port's state needs, each at an explicit offset and each
// reporting the system's error code (0 when it worked).

// Writes all of `bytes`, going on after a short write; the first failure ends it.
DWORD writeWhole(HANDLE file, uint64_t offset, const void* bytes, DWORD length);
// Reads up to `length` bytes; `got` says how many came.
DWORD readAt(HANDLE file, uint64_t offset, void* bytes, DWORD length, DWORD& got);
DWORD sizeOf(HANDLE file, uint64_t& size);
// Makes the file `size` bytes long.
DWORD cutTo(HANDLE file, uint64_t size);

// Every write goes through here, so that a test can make the disk fill up part-way.
using WriteFileFunction = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
extern WriteFileFunction stateWriteFile;
