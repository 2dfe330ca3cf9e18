// A stand-in for the game server (used by the tests and by `vorbel host`): loads vorbel.so with dlopen(RTLD_NOW) as the host does,
// passes the data table (slot 0 the log function, slot 16 the AMX function table), and
// models scripts: named publics, cell strings (one character per cell, or packed), a heap
// that amx_Allot, amx_PushArray and amx_PushString allocate on and amx_Release frees, and
// natives registered by amx_Register. amx_SetString and amx_PushString sign-extend as the
// real abstract machine does.
// Usage:
//   HostStandIn host;
//   ASSERT_TRUE(host.LoadPlugin()) << host.Error();   // the built vorbel.so
//   AMX* a = host.AddScript("a", true);                 // AmxLoad; publics: OnICQMessage
//   host.CallNative(a, "icqconnect");
//   host.TickUntil([&] { return !host.Received().empty(); }, 5000);
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "plugin/Amx.h"

// The host's view of a plugin: its seven entry points.
struct PluginEntryPoints {
    unsigned (*Supports)() = nullptr;
    bool (*Load)(void** ppData) = nullptr;
    void (*Unload)() = nullptr;
    int (*AmxLoad)(AMX* amx) = nullptr;
    int (*AmxUnload)(AMX* amx) = nullptr;
    void (*ProcessTick)() = nullptr;
    int (*enter)() = nullptr;
};

// One call of a script's public: its arguments read as strings the way a script's string
// functions read them, the argument cells themselves (numbers, or the strings' addresses)
// and each string's cells up to its zero cell.
struct PublicCall {
    std::string strScript;
    std::string strPublic;
    std::vector<std::string> vArgs;
    std::vector<cell> vCells;
    std::vector<std::vector<cell>> vRaw;
};

// One OnICQMessage call: which script, the sender's name and the text.
struct ReceivedMessage {
    std::string strScript;
    std::string strName;
    std::string strText;
    bool operator==(const ReceivedMessage& o) const {
        return strScript == o.strScript && strName == o.strName && strText == o.strText;
    }
};

// A line the plugin logged through the host, with the format it passed.
struct LogLine {
    std::string strFormat;
    std::string strText;
};

class HostStandIn {
public:
    // Only one stand-in exists at a time (the host's log function is a plain function).
    HostStandIn();
    // Unloads (AmxUnload) the scripts the plugin still holds and frees them. The library
    // stays loaded: its threads may still run, as in a host that keeps running.
    ~HostStandIn();
    HostStandIn(const HostStandIn&) = delete;
    HostStandIn& operator=(const HostStandIn&) = delete;

    // dlopen(RTLD_NOW) of the library, the seven entry points by name, then Load with the
    // data table. False with Error() set when a step fails.
    bool LoadPlugin(const std::string& strPath);
    // The plugin holds one client per process, for as long as the library stays loaded. This
    // loads a private copy of the file instead, with fresh globals, so that several tests in
    // one process can each start a client (ctest runs every test case in its own process
    // anyway).
    bool LoadPluginCopy(const std::string& strPath);
#ifdef VORBEL_PLUGIN_PATH
    // The vorbel.so of this build.
    bool LoadPlugin() { return LoadPlugin(VORBEL_PLUGIN_PATH); }
    bool LoadPluginCopy() { return LoadPluginCopy(VORBEL_PLUGIN_PATH); }
#endif
    // The same against entry points linked into the test itself (the bridge's own code).
    bool UseEntryPoints(const PluginEntryPoints& entry);
    const std::string& Error() const { return strError; }
    const PluginEntryPoints& Entry() const { return epEntry; }
    unsigned Supports();
    void Unload();

    // Creates a script; with fOnICQMessage it defines the public OnICQMessage. AmxLoad is
    // called unless fRegister is false. The handle stays valid until the stand-in ends.
    AMX* AddScript(const std::string& strName, bool fOnICQMessage, bool fRegister = true);
    // Adds a public to a script; its calls are recorded and then passed to fnHandler.
    void AddPublic(AMX* amx, const std::string& strPublic,
                   std::function<void(const std::vector<std::string>&)> fnHandler = nullptr);
    // AmxUnload for the script (it stays allocated, only the plugin forgets it).
    int RemoveScript(AMX* amx);
    // The result of the script's AmxLoad, the natives registered and the count passed.
    int AmxLoadResult(AMX* amx);
    std::vector<std::string> RegisteredNatives(AMX* amx);
    int LastRegisterCount(AMX* amx);
    // Calls a registered native with string arguments (each placed on the script's heap for
    // the call, then released). False in *lpFound when the script has no such native.
    cell CallNative(AMX* amx, const std::string& strNative,
                    const std::vector<std::string>& vArgs = {}, bool* lpFound = nullptr);
    // The registered native's function (null when the script has none) and the argument cells
    // of a call with these strings, placed on the script's heap until ReleaseArguments: to call
    // a native as a script does, without the stand-in's look-up around every call.
    AMX_NATIVE NativeFunction(AMX* amx, const std::string& strNative);
    std::vector<cell> PlaceArguments(AMX* amx, const std::vector<std::string>& vArgs);
    void ReleaseArguments(AMX* amx, cell nHeapTop);
    // Calls a native with a raw argument count (bytes) and cells, for malformed calls.
    cell CallNativeRaw(AMX* amx, const std::string& strNative, std::vector<cell> vParams);

    void Tick(int nTicks = 1);
    // Ticks every few milliseconds until fnDone holds or nTimeoutMs pass; fnDone's result.
    bool TickUntil(const std::function<bool()>& fnDone, int nTimeoutMs);

    // Everything recorded so far.
    std::vector<PublicCall> Calls();
    std::vector<ReceivedMessage> Received();
    std::vector<LogLine> Log();
    std::vector<std::string> LogTexts();
    void ClearRecords();

    // The script's heap top in bytes (back where it was when every pushed string is freed).
    cell HeapTop(AMX* amx);
    // A script array of nCells zero cells on the heap (as a script's local array would be
    // for a native call); its address. Freed with the heap only when the stand-in ends.
    cell AllotArray(AMX* amx, int nCells);
    // The string at addr as a script's string functions read it, and its raw cells.
    std::string StringAt(AMX* amx, cell addr);
    std::vector<cell> CellsAt(AMX* amx, cell addr, int nCells);
    // The host's tables, as Load receives them.
    void** DataTable() { return apData; }

private:
    std::string strError;
    PluginEntryPoints epEntry;
    void* lpLibrary = nullptr;
    void* apData[kPluginDataSlots] = {};
    void* apAmxFunctions[kAmxFunctionSlots] = {};
    std::vector<AMX*> vScripts;
};
