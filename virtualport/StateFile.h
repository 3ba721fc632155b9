#pragma once

#include <windows.h>

#include <cstdint>

#include "CallDeadline.h"

// The few file operations the port's state needs, each at an explicit offset and each
// reporting the system's error code (0 when it worked). Other programs on a desktop open
// these files for a moment without sharing them (virus scanners, backup tools, indexers):
// such a hold is waited out here, with a growing pause and a bound, so that no caller has
// to know about it.

// Opens a file of the port's state, sharing reading and writing with everyone, and, when
// it is only read, deletion too: a file being written is never renamed or deleted under
// its writer, so no write can go to a file another program took away. A sharing or lock
// violation, or access denied, is tried again about ten times, 25 ms longer each time
// (about 1.4 s in all, and never past the call's deadline), unless `waitForHolder` is
// false: then it is tried once. INVALID_HANDLE_VALUE with the system's error as the last
// error when it fails.
HANDLE openStateFile(const wchar_t* path, bool write, bool waitForHolder = true);

// Takes the lock on the one byte at `offset`, waiting at most `waitMs` (and never past the
// call's deadline) for whoever holds it: ERROR_LOCK_VIOLATION past it. Nobody who stalls
// holding the lock can hang a caller.
DWORD lockWithin(HANDLE file, uint64_t offset, bool exclusive, DWORD waitMs);
DWORD unlockAt(HANDLE file, uint64_t offset);

// How long each kind of caller waits for a lock that another holds, a writer holding one
// for a millisecond or two. A program's call into the port, for the port's lock or
// unrecorded.dat's: a write waits this long to be recorded or noted, and a read as long
// before it reads without the lock.
constexpr DWORD kCallLockWaitMs = 2000;
// The monitor's looks: past this it reads without the lock rather than keep its window
// waiting.
constexpr DWORD kMonitorLockWaitMs = 100;
// A look at unrecorded.dat in passing, by whoever only reads it or brings it up to date
// after a write: a holder past this is not waited for.
constexpr DWORD kNoteLookLockWaitMs = 50;

// An open file of the port's state, unlocked and closed with the object. Its lock is on a
// byte far past the end of the data: Windows locks are mandatory, and a lock on the data
// itself would make plain reads of it fail.
class StateFile {
public:
    explicit StateFile(HANDLE handle) : handle_(handle) {}
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;
    ~StateFile();
    // Closes what it held, unlocked, and holds `handle` instead.
    void reset(HANDLE handle);
    // Lets go of the lock and gives the handle up, open, to be kept elsewhere.
    HANDLE release();
    // Bounded: a holder that stalls (a reader suspended in a debugger) costs at most that.
    DWORD lock(bool exclusive, DWORD waitMs);
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE handle() const { return handle_; }
    static constexpr uint64_t kLockOffset = uint64_t(1) << 32;

private:
    HANDLE handle_;
    bool locked_ = false;
};

// Writes all of `bytes`, going on after a short write; the first failure ends it.
DWORD writeWhole(HANDLE file, uint64_t offset, const void* bytes, DWORD length);
// Reads up to `length` bytes; `got` says how many came.
DWORD readAt(HANDLE file, uint64_t offset, void* bytes, DWORD length, DWORD& got);
// The same from the file's start, through the handle's file pointer: for a handle one
// thread uses at a time, read on every write (under Wine a read at an OVERLAPPED offset
// costs a round trip to the server, as much as the write's lock).
DWORD readFromStart(HANDLE file, void* bytes, DWORD length, DWORD& got);
DWORD sizeOf(HANDLE file, uint64_t& size);
// Makes the file `size` bytes long.
DWORD cutTo(HANDLE file, uint64_t size);

// Every write goes through here, so that a test can make the disk fill up part-way.
using WriteFileFunction = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
extern WriteFileFunction stateWriteFile;
// And every read, so that a test can make another program's lock refuse one, as Windows does.
using ReadFileFunction = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
extern ReadFileFunction stateReadFile;
