// Text as Pawn scripts expect it: one character per cell, zero-extended (0 to 255). The
// plugin writes the cells itself, into memory it allots in the script or into the script's
// own arrays, and never through the abstract machine's string copy, which sign-extends a
// byte above 0x7F into a cell that Pawn's string functions take for a packed string.
#pragma once

#include "plugin/Amx.h"

// The host's AMX function table, set by Load.
extern void** pAMXFunctions;

// Allots the text on the script's heap as cells, ending with a zero cell, and pushes its
// address as the next argument of amx_Exec. *lpAddr gets the address (for amx_Release).
bool PushCells(AMX* amx, const char* szText, cell* lpAddr);
// Pushes a number as the next argument.
bool PushValue(AMX* amx, cell nValue);
// Writes the text into the script's array at addrDest: at most nSize - 1 characters and a
// zero cell. False when nSize < 1 or the address is not the script's.
bool WriteCells(AMX* amx, cell addrDest, const char* szText, cell nSize);
