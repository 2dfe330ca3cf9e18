// The chat bot's one lock: the interpreter, every walk of the roster and every broadcast run
// under it, so the packet thread, the console thread and the host's main thread (natives)
// never interleave inside them.
#pragma once

#include <mutex>

// Lock order of the whole system. A thread takes these only in this order and never takes
// an earlier one while it holds a later one:
//   1. hBotLock        the interpreter, roster walks, broadcasts (this file)
//   2. hSemSndMessage  one message send at a time (oscar/SendMessage)
//   3. hSemCreatePack  the one packet under construction (oscar/DGManager)
//   4. the outgoing queue lock of DGManager (oscar/OutQueue)
// hSemIniFile (the contacts file) and the roster's own lock come last: they are taken
// under any of the above and take nothing themselves. Code that holds 2, 3 or 4 (the
// sender thread, the queue's own walks) must not call into the interpreter or the
// broadcast, nor take hBotLock; it may ask the roster single questions (IsChatByUIN).
//
// Recursive: a command that broadcasts, or a relay that follows the interpreter on the
// packet thread, takes it again on the same thread. Nothing under it waits on the network:
// sending only queues packets.
// Timed so that the host's Unload can give up rather than hang on a stuck thread.
extern std::recursive_timed_mutex hBotLock;

using BotLockGuard = std::lock_guard<std::recursive_timed_mutex>;
