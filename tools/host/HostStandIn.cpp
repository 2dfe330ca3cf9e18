// The host stand-in: the plugin loader, the log function and a small model of the Pawn
// abstract machine (data memory of cells, heap, argument stack, publics, natives). Strings
// behave as in the real machine: its own string copy (amx_SetString, amx_PushString) makes
// each char a cell by sign extension, and a string whose first cell is above 0x00FFFFFF is
// read as a packed one (four characters a cell, the first in the top byte), so a text
// handed over sign-extended reaches the script garbled, as it would on a real host.
#include "tools/host/HostStandIn.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Results the modelled functions return to the plugin in place of AMX_ERR_NONE: a bad address, a
// public that is not there, and a heap with no room left.
constexpr int kErrMemAccess = 5;
constexpr int kErrNotFound = 19;
constexpr int kErrStackEmpty = 22;
// 65536 cells for each script. The vector holding them is never resized, so a physical address
// handed to the plugin keeps pointing at the same cell for as long as the script exists.
constexpr size_t kDataCells = 1 << 16;
// Cells below this index are the script's globals; the heap grows from here.
constexpr size_t kHeapBase = 1024;

constexpr cell kUnpackedMax = 0x00FFFFFF;

// The comparison is unsigned, which is what catches sign-extended text: a first char of 0xE0
// becomes -32, or 0xFFFFFFE0, lies above the limit and is taken for four packed characters FF FF
// FF E0.
bool IsPacked(const cell* lpString) {
    return static_cast<uint32_t>(lpString[0]) > static_cast<uint32_t>(kUnpackedMax);
}

// Hands each character of a string, as the abstract machine reads it, to fnChar, at most nMax;
// their count. Nothing is allocated: amx_StrLen and amx_GetString run on the host's main
// thread inside a plugin's natives, and a real host's walk the cells in place.
template <typename Func>
size_t WalkCells(const cell* lpString, size_t nAvailable, size_t nMax, Func fnChar) {
    size_t nCount = 0;
    // Must come before IsPacked, which reads the first cell.
    if (nAvailable == 0) {
        return nCount;
    }
    if (IsPacked(lpString)) {
        for (size_t i = 0; i < nAvailable && nCount < nMax; ++i) {
            uint32_t nCell = static_cast<uint32_t>(lpString[i]);
            // Top byte first: 0x41424300 yields 'A', 'B' and 'C', then the zero byte ends the
            // string in the middle of the cell. nMax is tested for each byte, so a limit can also
            // fall inside a cell.
            for (int nShift = 24; nShift >= 0 && nCount < nMax; nShift -= 8) {
                char c = static_cast<char>((nCell >> nShift) & 0xFF);
                if (c == 0) {
                    return nCount;
                }
                fnChar(c);
                ++nCount;
            }
        }
        return nCount;
    }
    // Only the first cell decides the format. A negative cell further on is cut back to its low
    // byte, so a sign-extended text that starts with an ASCII letter still reads correctly.
    for (size_t i = 0; i < nAvailable && lpString[i] && nCount < nMax; ++i) {
        fnChar(static_cast<char>(lpString[i]));
        ++nCount;
    }
    return nCount;
}

// The characters of a string as the abstract machine reads them, at most nMax.
std::string ReadCells(const cell* lpString, size_t nAvailable, size_t nMax) {
    std::string strOut;
    WalkCells(lpString, nAvailable, nMax, [&](char c) { strOut += c; });
    return strOut;
}

// The abstract machine's copy of a C string into unpacked cells: a signed char each.
void SignedCopy(cell* lpDest, const char* szSource, size_t nLength) {
    // Where char is signed, as on x86, byte 0xE0 is stored as -32. The destination needs room for
    // nLength + 1 cells, because the zero cell is written after the text.
    for (size_t i = 0; i < nLength; ++i) {
        lpDest[i] = static_cast<cell>(szSource[i]);
    }
    lpDest[nLength] = 0;
}

// A public's position in vPublics is the index that AmxFindPublic gives out and AmxExec takes.
// Entries are only appended or changed in place, so an index stays valid.
struct Public {
    std::string strName;
    std::function<void(const std::vector<std::string>&)> fnHandler;
};

// Everything the log function and the publics record; guarded by mtxRecords.
std::mutex mtxRecords;
std::vector<LogLine> vLog;
std::vector<PublicCall> vCalls;

// Formats into a local buffer first and takes the lock only to store the line. Text beyond 8191
// characters is cut off.
void HostLog(const char* szFormat, ...) {
    char szText[8192];
    va_list va;
    va_start(va, szFormat);
    std::vsnprintf(szText, sizeof szText, szFormat, va);
    va_end(va);
    std::lock_guard<std::mutex> lk(mtxRecords);
    vLog.push_back(LogLine{szFormat ? szFormat : "", szText});
}

}  // namespace

// The stand-in's script instance.
struct AMX {
    std::string strName;
    std::vector<cell> vData = std::vector<cell>(kDataCells, 0);
    // Counted in cells, while the addresses a script or the plugin sees are in bytes; each
    // crossing between the two multiplies or divides by sizeof(cell).
    size_t nHeapTop = kHeapBase;  // in cells
    // Filled by the push functions in the order of their calls, emptied by AmxExec.
    std::vector<cell> vPushed;    // argument stack of the next amx_Exec
    std::vector<Public> vPublics;
    std::vector<AMX_NATIVE_INFO> vNatives;
    std::vector<std::string> vNativeNames;  // copies: the plugin's table may go away
    // The number exactly as the plugin passed it, so it can be negative and need not equal the
    // count of natives stored.
    int nRegisterCount = 0;
    int nAmxLoadResult = 0;
    bool fLoaded = false;  // the plugin holds it (AmxLoad without AmxUnload)

    // Turns a script's byte address into a pointer. With four-byte cells, 4096 is cell 1024, the
    // first of the heap, and 4097 is refused as unaligned. On failure *lppPhys is left alone.
    bool Resolve(cell addr, cell** lppPhys) {
        if (addr < 0 || addr % static_cast<cell>(sizeof(cell)) != 0 ||
            static_cast<size_t>(addr) / sizeof(cell) >= vData.size()) {
            return false;
        }
        *lppPhys = &vData[static_cast<size_t>(addr) / sizeof(cell)];
        return true;
    }
    // Allots nCells on the heap; the address, or -1 when full.
    cell Allot(size_t nCells) {
        // An allotment may end exactly at the end of the data memory. The cells are not cleared,
        // so they can still hold what a released allotment left there.
        if (nHeapTop + nCells > vData.size()) {
            return -1;
        }
        cell addr = static_cast<cell>(nHeapTop * sizeof(cell));
        nHeapTop += nCells;
        return addr;
    }
    // Places a string on the heap, one character per cell, zero-extended as the compiler
    // makes a script's own strings; its address, or -1 when full.
    cell Allocate(const char* szText) {
        size_t nLen = std::char_traits<char>::length(szText);
        if (nHeapTop + nLen + 1 > vData.size()) {
            return -1;
        }
        cell addr = static_cast<cell>(nHeapTop * sizeof(cell));
        for (size_t i = 0; i < nLen; ++i) {
            // The cast to unsigned char is what differs from SignedCopy: 0xE0 is stored as 224,
            // below the packed limit, so the string reads back as it was given.
            vData[nHeapTop + i] = static_cast<unsigned char>(szText[i]);
        }
        vData[nHeapTop + nLen] = 0;
        nHeapTop += nLen + 1;
        return addr;
    }
    // The string at addr as a script's string functions see it.
    std::string ReadString(cell addr) {
        cell* lpCell = nullptr;
        if (!Resolve(addr, &lpCell)) {
            return std::string();
        }
        // Bounds the walk to the cells left after addr, so a string without an end stops at the
        // end of the data memory.
        size_t nAvailable = vData.size() - static_cast<size_t>(lpCell - vData.data());
        return ReadCells(lpCell, nAvailable, std::string::npos);
    }
    // The cells of the string at addr up to its zero cell (none for a bad address).
    std::vector<cell> ReadRaw(cell addr) {
        // Cells come back as stored, neither unpacked nor cut to bytes, so a test can tell
        // sign-extended characters (-32) from zero-extended ones (224).
        std::vector<cell> vOut;
        cell* lpCell = nullptr;
        if (!Resolve(addr, &lpCell)) {
            return vOut;
        }
        for (size_t i = static_cast<size_t>(lpCell - vData.data()); i < vData.size() && vData[i];
             ++i) {
            vOut.push_back(vData[i]);
        }
        return vOut;
    }
};

namespace {

// Runs a public by recording the call and passing it to the handler, if there is one; no script
// code is executed. A call that succeeds always gives 1 as the public's return value.
int AmxExec(AMX* amx, cell* retval, int index) {
    // Arguments are pushed last first, so reading the stack backwards restores the order of the
    // public's parameters. The stack is emptied before the index is checked, so a failed call
    // leaves nothing behind for the next one.
    std::vector<cell> vArgs(amx->vPushed.rbegin(), amx->vPushed.rend());
    amx->vPushed.clear();
    if (index < 0 || static_cast<size_t>(index) >= amx->vPublics.size()) {
        return kErrNotFound;
    }
    PublicCall call{amx->strName, amx->vPublics[static_cast<size_t>(index)].strName, {}, {}, {}};
    // Nothing tells a number from a string address, so each argument is tried as an address. A
    // plain 3 resolves to nothing and gives an empty string and no raw cells; its value is in
    // vCells.
    for (cell addr : vArgs) {
        call.vArgs.push_back(amx->ReadString(addr));
        call.vCells.push_back(addr);
        call.vRaw.push_back(amx->ReadRaw(addr));
    }
    {
        // The lock ends with this block, before the handler runs: a handler that calls Calls() or
        // makes the plugin log would otherwise block on the same mutex.
        std::lock_guard<std::mutex> lk(mtxRecords);
        vCalls.push_back(call);
    }
    if (amx->vPublics[static_cast<size_t>(index)].fnHandler) {
        amx->vPublics[static_cast<size_t>(index)].fnHandler(call.vArgs);
    }
    if (retval) {
        *retval = 1;
    }
    return AMX_ERR_NONE;
}

// The name must match exactly. When it is not found, *index keeps its old value.
int AmxFindPublic(AMX* amx, const char* name, int* index) {
    for (size_t i = 0; i < amx->vPublics.size(); ++i) {
        if (amx->vPublics[i].strName == name) {
            *index = static_cast<int>(i);
            return AMX_ERR_NONE;
        }
    }
    return kErrNotFound;
}

int AmxGetAddr(AMX* amx, cell amx_addr, cell** phys_addr) {
    return amx->Resolve(amx_addr, phys_addr) ? AMX_ERR_NONE : kErrMemAccess;
}

int AmxGetString(char* dest, const cell* source, int use_wchar, size_t size) {
    // size counts the terminator, so 8 keeps at most 7 characters. With 0 there is no room even
    // for the terminator and dest is not touched.
    if (size == 0) {
        return AMX_ERR_NONE;
    }
    // The stand-in's strings end inside its data memory; reading stops at the zero.
    char* lpOut = dest;
    WalkCells(source, static_cast<size_t>(-1) / sizeof(cell), size - 1,
              [&](char c) { *lpOut++ = c; });
    *lpOut = '\0';
    return AMX_ERR_NONE;
}

// pack and use_wchar have no effect: the result is one character per cell.
int AmxSetString(cell* dest, const char* source, int pack, int use_wchar, size_t size) {
    size_t nLength = std::char_traits<char>::length(source);
    // size is in cells and includes the zero cell: "hello" with size 4 is stored as "hel" and a
    // zero. A size of 0 means no limit, and dest must then have room for the whole text.
    if (size > 0 && nLength >= size) {
        nLength = size - 1;
    }
    SignedCopy(dest, source, nLength);
    return AMX_ERR_NONE;
}

int AmxAllot(AMX* amx, int cells, cell* amx_addr, cell** phys_addr) {
    // Negative counts are stopped before the cast: -1 as a size_t would wrap the sum in Allot
    // round to one cell below the heap top, pass its check and shrink the heap.
    cell addr = cells < 0 ? -1 : amx->Allot(static_cast<size_t>(cells));
    if (addr < 0) {
        return kErrStackEmpty;
    }
    if (amx_addr) {
        *amx_addr = addr;
    }
    if (phys_addr) {
        amx->Resolve(addr, phys_addr);
    }
    return AMX_ERR_NONE;
}

int AmxPush(AMX* amx, cell value) {
    amx->vPushed.push_back(value);
    return AMX_ERR_NONE;
}

// Copies the array to the heap and pushes the address of the copy. AmxExec does not free it; the
// caller gives it back with AmxRelease, using the address from amx_addr.
int AmxPushArray(AMX* amx, cell* amx_addr, cell** phys_addr, const cell array[], int numcells) {
    cell addr = numcells < 0 ? -1 : amx->Allot(static_cast<size_t>(numcells));
    if (addr < 0) {
        return kErrStackEmpty;
    }
    cell* lpCells = nullptr;
    amx->Resolve(addr, &lpCells);
    std::copy(array, array + numcells, lpCells);
    amx->vPushed.push_back(addr);
    if (amx_addr) {
        *amx_addr = addr;
    }
    if (phys_addr) {
        *phys_addr = lpCells;
    }
    return AMX_ERR_NONE;
}

// Like AmxPushArray, but for text, with one more cell for the final zero. A null string is pushed
// as an empty one, and pack and use_wchar are ignored.
int AmxPushString(AMX* amx, cell* amx_addr, cell** phys_addr, const char* string, int pack,
                  int use_wchar) {
    const char* szText = string ? string : "";
    size_t nLength = std::char_traits<char>::length(szText);
    cell addr = amx->Allot(nLength + 1);
    if (addr < 0) {
        return kErrStackEmpty;
    }
    cell* lpCells = nullptr;
    amx->Resolve(addr, &lpCells);
    SignedCopy(lpCells, szText, nLength);
    amx->vPushed.push_back(addr);
    if (amx_addr) {
        *amx_addr = addr;
    }
    if (phys_addr) {
        amx->Resolve(addr, phys_addr);
    }
    return AMX_ERR_NONE;
}

int AmxRegister(AMX* amx, const AMX_NATIVE_INFO* list, int number) {
    amx->nRegisterCount = number;
    // A negative number means that the table ends at an entry with a null name. Such an entry also
    // ends a counted table early.
    for (int i = 0; number < 0 || i < number; ++i) {
        if (!list[i].name) {
            break;
        }
        // Both vectors grow together, so one index serves for a native's name and its function.
        // Registering a name again appends a second entry, and look-ups still find the first.
        amx->vNativeNames.push_back(list[i].name);
        amx->vNatives.push_back(list[i]);
    }
    return AMX_ERR_NONE;
}

// Frees the heap as a stack: everything allotted at or after the address goes with it. An address
// below the heap base or above the current top is ignored, yet the result is still AMX_ERR_NONE.
int AmxRelease(AMX* amx, cell amx_addr) {
    size_t nCell = static_cast<size_t>(amx_addr) / sizeof(cell);
    if (amx_addr >= 0 && nCell >= kHeapBase && nCell <= amx->nHeapTop) {
        amx->nHeapTop = nCell;
    }
    return AMX_ERR_NONE;
}

// Counts characters, not cells: the single packed cell 0x41424300 has length 3.
int AmxStrLen(const cell* cstring, int* length) {
    *length = static_cast<int>(
        WalkCells(cstring, static_cast<size_t>(-1) / sizeof(cell), std::string::npos, [](char) {}));
    return AMX_ERR_NONE;
}

// The tables hold untyped pointers, so each function's type is dropped here and the plugin must
// cast back to the matching signature.
template <typename T>
void* AsSlot(T fn) {
    return reinterpret_cast<void*>(fn);
}

}  // namespace

HostStandIn::HostStandIn() {
    apAmxFunctions[kAmxAllot] = AsSlot(&AmxAllot);
    apAmxFunctions[kAmxExec] = AsSlot(&AmxExec);
    apAmxFunctions[kAmxPush] = AsSlot(&AmxPush);
    apAmxFunctions[kAmxPushArray] = AsSlot(&AmxPushArray);
    apAmxFunctions[kAmxSetString] = AsSlot(&AmxSetString);
    apAmxFunctions[kAmxFindPublic] = AsSlot(&AmxFindPublic);
    apAmxFunctions[kAmxGetAddr] = AsSlot(&AmxGetAddr);
    apAmxFunctions[kAmxGetString] = AsSlot(&AmxGetString);
    apAmxFunctions[kAmxPushString] = AsSlot(&AmxPushString);
    apAmxFunctions[kAmxRegister] = AsSlot(&AmxRegister);
    apAmxFunctions[kAmxRelease] = AsSlot(&AmxRelease);
    apAmxFunctions[kAmxStrLen] = AsSlot(&AmxStrLen);
    apData[kPluginDataLogprintf] = AsSlot(&HostLog);
    apData[kPluginDataAmxExports] = apAmxFunctions;
    ClearRecords();
}

HostStandIn::~HostStandIn() {
    // The plugin must not keep pointers to scripts that are about to be freed.
    for (AMX* amx : vScripts) {
        // Skips scripts that were never registered or were already removed, so AmxUnload is not
        // called a second time for them.
        if (amx->fLoaded) {
            RemoveScript(amx);
        }
        delete amx;
    }
}

bool HostStandIn::LoadPlugin(const std::string& strPath) {
    // RTLD_NOW makes an unresolved symbol fail here and not at its first use. RTLD_LOCAL keeps the
    // plugin's symbols from serving libraries loaded later.
    lpLibrary = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lpLibrary) {
        const char* szErr = dlerror();
        strError = std::string("dlopen: ") + (szErr ? szErr : "unknown error");
        return false;
    }
    PluginEntryPoints entry;
    struct Lookup {
        const char* szName;
        void** lppSlot;
    };
    const Lookup kLookups[] = {
        {"Supports", reinterpret_cast<void**>(&entry.Supports)},
        {"Load", reinterpret_cast<void**>(&entry.Load)},
        {"Unload", reinterpret_cast<void**>(&entry.Unload)},
        {"AmxLoad", reinterpret_cast<void**>(&entry.AmxLoad)},
        {"AmxUnload", reinterpret_cast<void**>(&entry.AmxUnload)},
        {"ProcessTick", reinterpret_cast<void**>(&entry.ProcessTick)},
        {"enter", reinterpret_cast<void**>(&entry.enter)},
    };
    // All seven exports are required. epEntry is set only after the last one is found, so a partly
    // filled table is never used.
    for (const Lookup& lookup : kLookups) {
        *lookup.lppSlot = dlsym(lpLibrary, lookup.szName);
        if (!*lookup.lppSlot) {
            strError = std::string("dlsym: no export ") + lookup.szName;
            return false;
        }
    }
    return UseEntryPoints(entry);
}

bool HostStandIn::LoadPluginCopy(const std::string& strPath) {
    // A writable array, because mkdtemp replaces the X's in place. The new path names a new file,
    // which makes dlopen load it as a separate library and not return one already loaded.
    char szDir[] = "/tmp/vorbel-plugin-XXXXXX";
    if (!mkdtemp(szDir)) {
        strError = "mkdtemp failed";
        return false;
    }
    std::string strCopy = std::string(szDir) + "/vorbel.so";
    {
        // The inner block closes the output, and so writes out its buffer, before dlopen reads the
        // copy.
        std::ifstream in(strPath, std::ios::binary);
        std::ofstream out(strCopy, std::ios::binary);
        out << in.rdbuf();
        if (!in || !out) {
            strError = "cannot copy " + strPath;
            return false;
        }
    }
    bool fLoaded = LoadPlugin(strCopy);
    // The mapping stays when the file goes.
    unlink(strCopy.c_str());
    // Comes after unlink, since rmdir removes only an empty directory. Both run whether or not the
    // plugin loaded.
    rmdir(szDir);
    return fLoaded;
}

bool HostStandIn::UseEntryPoints(const PluginEntryPoints& entry) {
    // Stored before Load is called and kept even when Load fails.
    epEntry = entry;
    if (!epEntry.Load || !epEntry.Load(apData)) {
        strError = "Load failed";
        return false;
    }
    return true;
}

unsigned HostStandIn::Supports() { return epEntry.Supports ? epEntry.Supports() : 0; }

void HostStandIn::Unload() {
    if (epEntry.Unload) {
        epEntry.Unload();
    }
}

AMX* HostStandIn::AddScript(const std::string& strName, bool fOnICQMessage, bool fRegister) {
    AMX* amx = new AMX;
    amx->strName = strName;
    if (fOnICQMessage) {
        amx->vPublics.push_back(Public{"OnICQMessage", nullptr});
    }
    vScripts.push_back(amx);
    if (fRegister && epEntry.AmxLoad) {
        // Called once OnICQMessage is in place, so the plugin can already find it while loading.
        // The script counts as loaded whatever the result, which AmxLoadResult reports.
        amx->nAmxLoadResult = epEntry.AmxLoad(amx);
        amx->fLoaded = true;
    }
    return amx;
}

void HostStandIn::AddPublic(AMX* amx, const std::string& strPublic,
                            std::function<void(const std::vector<std::string>&)> fnHandler) {
    // A known name keeps its entry and index and only gets the new handler, so AddPublic can also
    // attach one to the OnICQMessage that AddScript made.
    for (Public& pub : amx->vPublics) {
        if (pub.strName == strPublic) {
            pub.fnHandler = std::move(fnHandler);
            return;
        }
    }
    amx->vPublics.push_back(Public{strPublic, std::move(fnHandler)});
}

int HostStandIn::RemoveScript(AMX* amx) {
    // Cleared so that the destructor does not unload the script again. The natives stay registered
    // and can still be called.
    amx->fLoaded = false;
    return epEntry.AmxUnload ? epEntry.AmxUnload(amx) : 0;
}

int HostStandIn::AmxLoadResult(AMX* amx) { return amx->nAmxLoadResult; }

std::vector<std::string> HostStandIn::RegisteredNatives(AMX* amx) { return amx->vNativeNames; }

int HostStandIn::LastRegisterCount(AMX* amx) { return amx->nRegisterCount; }

cell HostStandIn::CallNative(AMX* amx, const std::string& strNative,
                             const std::vector<std::string>& vArgs, bool* lpFound) {
    size_t nHeapBefore = amx->nHeapTop;
    // The first cell holds the size of the arguments in bytes, as a native expects: two strings
    // with four-byte cells give 8. The string addresses follow.
    std::vector<cell> vParams(1, static_cast<cell>(vArgs.size() * sizeof(cell)));
    for (const std::string& strArg : vArgs) {
        // A full heap puts -1 here, which Resolve refuses, so the native sees a bad address.
        vParams.push_back(amx->Allocate(strArg.c_str()));
    }
    cell nResult = CallNativeRaw(amx, strNative, vParams);
    bool fFound = false;
    // CallNativeRaw returns 0 for an unknown native, which could also be a real result; this
    // search tells the two apart.
    for (const std::string& strName : amx->vNativeNames) {
        fFound = fFound || strName == strNative;
    }
    if (lpFound) {
        *lpFound = fFound;
    }
    // Frees the argument strings along with anything the native allotted and did not release.
    amx->nHeapTop = nHeapBefore;
    return nResult;
}

AMX_NATIVE HostStandIn::NativeFunction(AMX* amx, const std::string& strNative) {
    for (size_t i = 0; i < amx->vNatives.size(); ++i) {
        if (amx->vNativeNames[i] == strNative) {
            return amx->vNatives[i].func;
        }
    }
    return nullptr;
}

// Does not note the earlier heap top: read HeapTop before this call and pass that value to
// ReleaseArguments.
std::vector<cell> HostStandIn::PlaceArguments(AMX* amx, const std::vector<std::string>& vArgs) {
    std::vector<cell> vParams(1, static_cast<cell>(vArgs.size() * sizeof(cell)));
    for (const std::string& strArg : vArgs) {
        vParams.push_back(amx->Allocate(strArg.c_str()));
    }
    return vParams;
}

void HostStandIn::ReleaseArguments(AMX* amx, cell nHeapTop) {
    amx->nHeapTop = static_cast<size_t>(nHeapTop) / sizeof(cell);
}

// vParams is a copy, so whatever the native writes into its parameters does not reach the caller.
// The first cell is passed on unchecked, even if it does not match the cells that follow.
cell HostStandIn::CallNativeRaw(AMX* amx, const std::string& strNative, std::vector<cell> vParams) {
    for (size_t i = 0; i < amx->vNatives.size(); ++i) {
        if (amx->vNativeNames[i] == strNative) {
            return amx->vNatives[i].func(amx, vParams.data());
        }
    }
    return 0;
}

void HostStandIn::Tick(int nTicks) {
    for (int i = 0; i < nTicks && epEntry.ProcessTick; ++i) {
        epEntry.ProcessTick();
    }
}

// Ticks at least once, even with a timeout of 0. The steady clock keeps changes of the system time
// from moving the deadline.
bool HostStandIn::TickUntil(const std::function<bool()>& fnDone, int nTimeoutMs) {
    auto tpDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        Tick();
        if (fnDone()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= tpDeadline) {
            // One last look without another tick, for a condition met by another thread since the
            // check above.
            return fnDone();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Returns a copy made under the lock, so the caller can go through it while new calls are being
// recorded.
std::vector<PublicCall> HostStandIn::Calls() {
    std::lock_guard<std::mutex> lk(mtxRecords);
    return vCalls;
}

std::vector<ReceivedMessage> HostStandIn::Received() {
    std::vector<ReceivedMessage> vOut;
    for (const PublicCall& call : Calls()) {
        // Calls with any other number of arguments are left out here and show up only in Calls().
        if (call.strPublic == "OnICQMessage" && call.vArgs.size() == 2) {
            vOut.push_back(ReceivedMessage{call.strScript, call.vArgs[0], call.vArgs[1]});
        }
    }
    return vOut;
}

std::vector<LogLine> HostStandIn::Log() {
    std::lock_guard<std::mutex> lk(mtxRecords);
    return vLog;
}

std::vector<std::string> HostStandIn::LogTexts() {
    std::vector<std::string> vOut;
    for (const LogLine& line : Log()) {
        vOut.push_back(line.strText);
    }
    return vOut;
}

void HostStandIn::ClearRecords() {
    std::lock_guard<std::mutex> lk(mtxRecords);
    vLog.clear();
    vCalls.clear();
}

cell HostStandIn::HeapTop(AMX* amx) { return static_cast<cell>(amx->nHeapTop * sizeof(cell)); }

cell HostStandIn::AllotArray(AMX* amx, int nCells) {
    cell addr = amx->Allot(static_cast<size_t>(nCells));
    cell* lpCells = nullptr;
    if (addr >= 0 && amx->Resolve(addr, &lpCells)) {
        // Needed because Allot hands out cells with their old contents.
        std::fill(lpCells, lpCells + nCells, 0);
    }
    return addr;
}

std::string HostStandIn::StringAt(AMX* amx, cell addr) { return amx->ReadString(addr); }

std::vector<cell> HostStandIn::CellsAt(AMX* amx, cell addr, int nCells) {
    std::vector<cell> vOut;
    cell* lpCells = nullptr;
    // Reads a fixed number of cells and, unlike ReadRaw, does not stop at a zero, so it suits
    // arrays. A bad address or a count below 1 gives an empty vector.
    if (nCells > 0 && amx->Resolve(addr, &lpCells)) {
        vOut.assign(lpCells, lpCells + nCells);
    }
    return vOut;
}
