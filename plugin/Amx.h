// The host's plugin interface and the Pawn abstract-machine calls the plugin makes, declared
// from their standard shapes: a cell is a 32-bit integer, a native gets the script instance
// and its argument cells (params[0] is the byte count of the arguments that follow).
// Plain C as well, for the C test host.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int32_t cell;

// A script instance; its layout is the host's and the plugin never looks inside.
typedef struct AMX AMX;

typedef cell (*AMX_NATIVE)(AMX* amx, cell* params);

// One row of a native table; a table ends with a row of two nulls.
typedef struct AMX_NATIVE_INFO {
    const char* name;
    AMX_NATIVE func;
} AMX_NATIVE_INFO;

enum { AMX_ERR_NONE = 0 };

typedef int (*amx_Allot_t)(AMX* amx, int cells, cell* amx_addr, cell** phys_addr);
typedef int (*amx_Exec_t)(AMX* amx, cell* retval, int index);
typedef int (*amx_FindPublic_t)(AMX* amx, const char* name, int* index);
typedef int (*amx_GetAddr_t)(AMX* amx, cell amx_addr, cell** phys_addr);
typedef int (*amx_GetString_t)(char* dest, const cell* source, int use_wchar, size_t size);
typedef int (*amx_Push_t)(AMX* amx, cell value);
typedef int (*amx_PushArray_t)(AMX* amx, cell* amx_addr, cell** phys_addr, const cell array[],
                               int numcells);
// Never used for text going to a script: the abstract machine's own copy makes a char a
// cell by sign extension, so every byte above 0x7F would turn into a cell Pawn's string
// functions take for a packed string. Declared for the host stand-in's model.
typedef int (*amx_PushString_t)(AMX* amx, cell* amx_addr, cell** phys_addr, const char* string,
                                int pack, int use_wchar);
typedef int (*amx_Register_t)(AMX* amx, const AMX_NATIVE_INFO* list, int number);
typedef int (*amx_Release_t)(AMX* amx, cell amx_addr);
typedef int (*amx_SetString_t)(cell* dest, const char* source, int pack, int use_wchar,
                               size_t size);
typedef int (*amx_StrLen_t)(const cell* cstring, int* length);

// Slots of the host's AMX function table that the plugin calls.
typedef enum AmxFunctionSlot {
    kAmxAllot = 3,
    kAmxExec = 7,
    kAmxFindPublic = 9,
    kAmxGetAddr = 13,
    kAmxGetString = 17,
    kAmxPush = 29,
    kAmxPushArray = 30,
    kAmxPushString = 31,
    kAmxRegister = 33,
    kAmxRelease = 34,
    kAmxSetString = 37,
    kAmxStrLen = 39,
} AmxFunctionSlot;
// Entries the table has at least (the highest slot used, plus one).
enum { kAmxFunctionSlots = 40 };

// Slots of the data table the host passes to Load.
enum { kPluginDataLogprintf = 0, kPluginDataAmxExports = 16, kPluginDataSlots = 17 };

// The host's log function: printf-like.
typedef void (*logprintf_t)(const char* format, ...);

// What Supports answers: interface version 0x0200, natives through AmxLoad/AmxUnload, and
// a ProcessTick call on every server tick.
enum {
    kSupportsVersion = 0x0200,
    kSupportsAmxNatives = 0x10000,
    kSupportsProcessTick = 0x20000,
    kSupportsFlags = kSupportsVersion | kSupportsAmxNatives | kSupportsProcessTick
};
