#pragma once

// Takes the current directory out of the library search order for the rest of the
// process, so a library planted in whatever folder the program was started from is
// never loaded. The program's own folder, the system folders and PATH still count.
void removeCurrentDirectoryFromDllSearch();
