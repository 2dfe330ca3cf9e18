// The host's entry points into vorbel.so: unmangled, default visibility, and nothing else
// exported (plugin/exports.map). Each forwards to the bridge; no exception crosses here.
#include "plugin/IcqPlug.h"
#include "plugin/Worker.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

PLUGIN_EXPORT unsigned int Supports() { return PluginSupports(); }

PLUGIN_EXPORT bool Load(void** ppData) { return PluginLoad(ppData); }

PLUGIN_EXPORT void Unload() { PluginUnload(); }

PLUGIN_EXPORT int AmxLoad(AMX* amx) { return PluginAmxLoad(amx); }

PLUGIN_EXPORT int AmxUnload(AMX* amx) { return PluginAmxUnload(amx); }

PLUGIN_EXPORT void ProcessTick() { PluginProcessTick(); }

// The worker's body with the plugin's switches, for hosts that run it themselves.
PLUGIN_EXPORT int enter() {
    enter(true, false, true);
    return 0;
}
