// The connection's phase.
#include "oscar/Phase.h"

#include <atomic>

#include "oscar/EngineHooks.h"

namespace {

// Holds the current phase in one atomic, read and swapped without a mutex, and reports changes
// through a hook.
std::atomic<ConnectionPhase> cpPhase{ConnectionPhase::kIdle};

const char* const kPhaseNames[] = {"idle", "login", "redirect", "set-up", "working", "stopping"};

}  // namespace

const char* PhaseName(ConnectionPhase phase) {
    auto nIndex = static_cast<unsigned>(phase);
    return nIndex < sizeof kPhaseNames / sizeof kPhaseNames[0] ? kPhaseNames[nIndex] : "?";
}

ConnectionPhase CurrentPhase() { return cpPhase.load(); }

ConnectionPhase EnterPhase(ConnectionPhase phase) {
    // When two threads enter the same new phase together, the swap lets one see the change.
    ConnectionPhase old = cpPhase.exchange(phase);
    if (old != phase) CallHook<&EngineHooks::PhaseChanged>(phase);
    return old;
}
