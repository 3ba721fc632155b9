#pragma once

#include <cstddef>

#include "PortStore.h"

// What the monitor says, in Spanish, about the state it reads: whether it was damaged and
// what was recovered, and why writes are not being recorded. Empty when there is nothing.
void describeDamage(const PortView& view, wchar_t* text, size_t size);
void describeProblem(const PortView& view, wchar_t* text, size_t size);
