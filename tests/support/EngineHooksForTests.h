// The engine's hooks for tests that build the engine with the bot but without a session:
// the bot, the roster, the scripts' hand-off and the session's functions plugged in as the
// running client has them, while the hooks about the connection's state (the main
// connection, whether it is live or in session, a failed send, the unsent messages of a
// cleared queue) and the phase's console line stay null, so that the engine alone sends at
// once. A test plugs its own in with SetEngineHook.
#pragma once

#include "oscar/EngineHooks.h"
#include "plugin/ClientHooks.h"
#include "session/Interface.h"

namespace vorbel::test {

inline void InstallEngineHooksForTests() {
    InstallEngineHooks();
    HookScriptsIntoEngine();
    EngineHooks hooks = CurrentEngineHooks();
    hooks.MainConnection = nullptr;
    hooks.ConnectionLive = nullptr;
    hooks.InSession = nullptr;
    hooks.SendFailed = nullptr;
    hooks.KeepUnsent = nullptr;
    hooks.PhaseChanged = nullptr;
    SetEngineHooks(hooks);
    EnterPhase(ConnectionPhase::kIdle);
}

inline void ClearEngineHooks() {
    SetEngineHooks(EngineHooks());
    EnterPhase(ConnectionPhase::kIdle);
}

template <auto EngineHooks::*Member, typename Value>
void SetEngineHook(Value value) {
    EngineHooks hooks = CurrentEngineHooks();
    hooks.*Member = value;
    SetEngineHooks(hooks);
}

}  // namespace vorbel::test
