// The chat bot's one lock: the interpreter, every walk of the roster and every broadcast run
// under it, so the packet thread, the console thread and the host's main thread (natives)
// never interleave inside them.
#pragma once

#include <mutex>

// The lock order of the whole system is written once, in docs/architecture.md.
//
// Recursive: a command that broadcasts, or a relay that follows the interpreter on the
// packet thread, takes it again on the same thread. Nothing under it waits on the network:
// sending only queues packets.
// Timed so that the host's Unload can give up rather than hang on a stuck thread.
extern std::recursive_timed_mutex hBotLock;

using BotLockGuard = std::lock_guard<std::recursive_timed_mutex>;
