// The engine's one hooks structure. Threads that may still run while the hooks are replaced
// (a script's send during start-up) read a whole structure that never changes: each setting
// is a new copy, published by one atomic pointer. The copies (a few per start of the client)
// are never freed, so no reader is ever left with a dangling one.
#include "oscar/EngineHooks.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace {

const EngineHooks kNoHooks{};
std::atomic<const EngineHooks*> lpHooks{nullptr};
std::mutex mtxHooks;
std::deque<EngineHooks>* lpCopies = nullptr;  // under mtxHooks

}  // namespace

const EngineHooks& CurrentEngineHooks() {
    const EngineHooks* lpCurrent = lpHooks.load(std::memory_order_acquire);
    return lpCurrent != nullptr ? *lpCurrent : kNoHooks;
}

void SetEngineHooks(const EngineHooks& hooks) {
    std::lock_guard<std::mutex> guard(mtxHooks);
    if (lpCopies == nullptr) lpCopies = new std::deque<EngineHooks>();
    lpCopies->push_back(hooks);
    lpHooks.store(&lpCopies->back(), std::memory_order_release);
}
