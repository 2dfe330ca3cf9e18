// The host's entry points into vorbel.so: unmangled, default visibility, and nothing else
// exported (plugin/exports.map). Each forwards to the bridge behind the exception barrier,
// so no exception crosses here.
#include "plugin/HandOff.h"
#include "plugin/IcqPlug.h"
#include "plugin/Worker.h"
#include "runtime/Barrier.h"
#include "runtime/TickLayout.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// The statically linked C++ runtime's own release of its emergency exception pool, a block
// it allocates when the library is mapped and never frees by itself.
namespace __gnu_cxx {
void __freeres();
}

namespace {

// Whether the last call of the host was Unload: then no thread of the client runs any more.
bool fUnloaded = false;

// Runs when the host unmaps this copy. The pool is released there and not in Unload, since
// the host may call Load again in the same mapping, and the runtime would then still hand
// out the released block when malloc fails during a throw.
__attribute__((destructor)) void ReleaseRuntimePool() {
    if (fUnloaded) {
        __gnu_cxx::__freeres();
    }
}

}  // namespace

PLUGIN_EXPORT unsigned int Supports() {
    return RunGuarded("Supports", 0u, [] { return PluginSupports(); });
}

PLUGIN_EXPORT bool Load(void** ppData) {
    fUnloaded = false;
    return RunGuarded("Load", false, [&] { return PluginLoad(ppData); });
}

PLUGIN_EXPORT void Unload() {
    RunGuarded("Unload", [] { PluginUnload(); });
    fUnloaded = true;
}

PLUGIN_EXPORT int AmxLoad(AMX* amx) {
    return RunGuarded("AmxLoad", 0, [&] { return PluginAmxLoad(amx); });
}

PLUGIN_EXPORT int AmxUnload(AMX* amx) {
    return RunGuarded("AmxUnload", 0, [&] { return PluginAmxUnload(amx); });
}

namespace {

// A tick that found something pending: the delivery, behind the barrier, in the library's
// ordinary code.
__attribute__((noinline)) void GuardedTick() {
    RunGuarded("ProcessTick", [] { PluginProcessTick(); });
}

}  // namespace

// The host calls this every server tick, after sleeping. With nothing pending it is the flag's
// test and a return, on the page of its own beside the flag's (plugin/tick-layout.ld); the
// flag's test cannot throw.
PLUGIN_EXPORT VORBEL_TICK_CODE void ProcessTick() {
    if (hoICQMessages.HasPending()) GuardedTick();
}

// The worker's body with the plugin's switches, for hosts that run it themselves.
PLUGIN_EXPORT int enter() {
    return RunGuarded("enter", 0, [] { return enter(true, false, true); });
}
