#pragma once

#include <windows.h>

// A path on the process heap in the \\?\ form, so that folders longer than MAX_PATH work
// wherever the system takes such paths.
class LongPath {
public:
    LongPath() = default;
    LongPath(LongPath&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
    LongPath& operator=(LongPath&& other) noexcept;
    LongPath(const LongPath&) = delete;
    LongPath& operator=(const LongPath&) = delete;
    ~LongPath();

    explicit operator bool() const { return text_ != nullptr; }
    const wchar_t* text() const { return text_; }

    // The path of `name` in this folder; empty when memory runs out or the path is too long.
    LongPath child(const wchar_t* name) const;
    // `path` made absolute and put in the \\?\ form; empty when it cannot be, with the
    // reason in `why` (a device such as \\.\NUL is no folder: ERROR_INVALID_NAME).
    static LongPath of(const wchar_t* path, DWORD* why = nullptr);

private:
    wchar_t* text_ = nullptr;
};

struct StateFolder {
    LongPath path;
    DWORD error = 0;  // why there is no path
};

// The folder of latch.dat and journal.txt: %VIRTUALPORT_DIR% when set, else VirtualPort in
// the user's local application data. A VIRTUALPORT_DIR that cannot be used is reported,
// never swapped for another folder.
StateFolder stateFolder();

// Makes the folder itself (not its parents). One that already exists, perhaps made by a
// writer in another process a moment ago, is success.
bool makeFolder(const LongPath& folder);
