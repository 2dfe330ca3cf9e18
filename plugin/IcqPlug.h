// The bridge to the host (module icq_plug): the host pointers taken at Load, the scripts in
// load order, the natives table and the delivery of pending chat lines on every tick. All of
// it runs on the host's main thread; plugin/exports.cpp only forwards the host's calls here.
#pragma once

#include <vector>

#include "plugin/Amx.h"
#include "runtime/Barrier.h"
#include "runtime/TickLayout.h"

// The host's AMX function table (slot 16 of Load's data table) and log function (slot 0).
extern void** pAMXFunctions;
extern logprintf_t logprintf;
// Loaded scripts, in load order; touched only on the host's main thread.
extern std::vector<AMX*> pAmx;
// The natives registered with every script, ended by a null row.
extern const AMX_NATIVE_INFO PluginNatives[];

// Texts of the host's log.
constexpr const char* kBannerDashes = "-------------------------------------";  // 37
constexpr const char* kBannerLoaded = "  vorbel plugin v" VORBEL_VERSION " by Orlin loaded";
constexpr const char* kBannerUnloaded = "  vorbel v" VORBEL_VERSION " by Orlin plugin unloaded";
constexpr const char* kUnloadSaved = "  vorbel: options, passwords, bans and commands saved";
constexpr const char* kUnloadNotSaved =
    "  vorbel: options, passwords, bans and commands could not be saved";
// The log line of a delivered message is cut to this many characters.
constexpr unsigned kLogLineMax = 1023;
constexpr const char* kOnICQMessage = "OnICQMessage";
constexpr const char* kOnICQJoin = "OnICQJoin";
constexpr const char* kOnICQLeave = "OnICQLeave";

unsigned PluginSupports();
bool PluginLoad(void** ppData);
void PluginUnload();
int PluginAmxLoad(AMX* amx);
int PluginAmxUnload(AMX* amx);
void PluginProcessTick();

// A native's body registered behind the exception barrier: {"name", GuardedNative<n_name>}
// in PluginNatives. An exception in the body is one console line and a result of 0.
template <AMX_NATIVE Body>
cell GuardedNative(AMX* amx, cell* params);

// The natives.
cell n_icqconnect(AMX* amx, cell* params);
cell n_icqdisconnect(AMX* amx, cell* params);
cell n_icqsendmessage(AMX* amx, cell* params);
cell n_icqsendtoname(AMX* amx, cell* params);
cell n_icqsendonuin(AMX* amx, cell* params);
// The chat's members as last published (plugin/ChatView.h); the main thread never waits
// on the roster for them.
cell n_icqmembercount(AMX* amx, cell* params);
cell n_icqgetmember(AMX* amx, cell* params);

// The name under which fnNative is registered ("a native" when it is not in the table).
const char* NativeName(AMX_NATIVE fnNative);

// The barrier around a native's body; the name is looked up only when it is needed.
template <AMX_NATIVE Body>
inline __attribute__((always_inline)) cell CallGuarded(AMX* amx, cell* params) {
    const char* (*fnName)() = [] { return NativeName(GuardedNative<Body>); };
    return RunGuarded(fnName, static_cast<cell>(0), [&] { return Body(amx, params); });
}

template <AMX_NATIVE Body>
cell GuardedNative(AMX* amx, cell* params) {
    return CallGuarded<Body>(amx, params);
}

// The send natives' wrappers are functions of their own, on the every-tick page with their
// path (a template's copy lies wherever the compiler puts it), so that a script's send finds
// its code where the host's last tick left it.
template <>
cell GuardedNative<n_icqsendmessage>(AMX* amx, cell* params);
template <>
cell GuardedNative<n_icqsendtoname>(AMX* amx, cell* params);
template <>
cell GuardedNative<n_icqsendonuin>(AMX* amx, cell* params);
