#pragma once

#include <windows.h>

#include <expected>
#include <optional>
#include <type_traits>

// Why an entry of a library could not be bound: at which step, which library, which
// entry, and the system's error code from the failed load or look-up.
enum class BindStage { Load, LookUp };

struct BindFailure {
    BindStage stage;
    const wchar_t* library;
    const char* entry;
    DWORD systemError;
};

// What a call of an entry gives: the entry's result, or why nothing was called.
template <typename Result>
using EntryCall = std::expected<Result, BindFailure>;

// The address of `name` in `module` as a pointer to `Prototype`, or null.
template <typename Prototype>
Prototype* entryAddress(HMODULE module, const char* name) {
    // Through void(*)(), the one function type GCC lets any other convert from silently.
    return reinterpret_cast<Prototype*>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

template <typename Prototype>
class LibraryEntry;

// One entry of a dynamically loaded library, bound by name on its first call and
// called straight through the kept address after that. The library is loaded with
// the system's ordinary search and is never unloaded. Single-threaded by design:
// every call comes from the window's thread.
template <typename Result, typename... Args>
class LibraryEntry<Result __stdcall(Args...)> {
public:
    using Address = Result(__stdcall*)(Args...);

    constexpr LibraryEntry(const wchar_t* library, const char* entry) : library_(library), entry_(entry) {}
    LibraryEntry(const LibraryEntry&) = delete;
    LibraryEntry& operator=(const LibraryEntry&) = delete;

    EntryCall<Result> operator()(Args... args) {
        if (!address_) {
            if (auto failure = bind()) {
                return std::unexpected(*failure);
            }
        }
        if constexpr (std::is_void_v<Result>) {
            address_(args...);
            return {};
        } else {
            return address_(args...);
        }
    }

    bool bound() const { return address_ != nullptr; }

private:
    // Empty on success; the record stays unbound on failure.
    std::optional<BindFailure> bind() {
        HMODULE module = LoadLibraryW(library_);
        if (!module) {
            return BindFailure{BindStage::Load, library_, entry_, GetLastError()};
        }
        address_ = entryAddress<Result __stdcall(Args...)>(module, entry_);
        if (!address_) {
            return BindFailure{BindStage::LookUp, library_, entry_, GetLastError()};
        }
        return std::nullopt;
    }

    const wchar_t* library_;
    const char* entry_;
    Address address_ = nullptr;
};
