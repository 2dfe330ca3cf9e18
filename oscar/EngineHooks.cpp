// The engine's one hooks structure.
#include "oscar/EngineHooks.h"


namespace {
EngineHooks ehHooks;
}  // namespace

const EngineHooks& CurrentEngineHooks() {
    return ehHooks;
}

void SetEngineHooks(const EngineHooks& hooks) {
    ehHooks = hooks;
}
