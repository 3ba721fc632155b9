#pragma once

// The program's icon group; the lowest id, so Windows shows it for the file too.
#define IDI_SONDAREL 1
