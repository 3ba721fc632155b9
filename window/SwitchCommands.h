#pragma once

#include "LibraryEntry.h"

// The program's two commands. Each writes the whole data byte of the parallel
// port at 0x378 once, and reports only a port library that could not be bound.
EntryCall<void> switchOn();
EntryCall<void> switchOff();
