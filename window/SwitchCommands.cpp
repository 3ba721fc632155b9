/*
 * Sends 1 or 0 to port 888, which is 0x378.
 */
#include "SwitchCommands.h"

#include "Module1.h"

EntryCall<void> switchOn() { return Module1::Out32(888, 1); }

EntryCall<void> switchOff() { return Module1::Out32(888, 0); }
