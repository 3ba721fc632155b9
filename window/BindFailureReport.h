#pragma once

#include <windows.h>

#include <span>

#include "LibraryEntry.h"

// The Spanish text that tells the user why the port library could not be used,
// where it is looked for, and that the program will close. Returns its length.
size_t formatBindFailure(const BindFailure& failure, std::span<wchar_t> text);

// Shows that text in an error box owned by `owner`.
void reportBindFailure(HWND owner, const BindFailure& failure);

// The exit code of a program that ends on this failure: never 0.
int exitCodeFor(const BindFailure& failure);
