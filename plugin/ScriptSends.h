// The scripts' sends leave the host's main thread at once: a native copies its texts into a
// small queue and returns; the bot's send thread takes them in the order the scripts called
// and runs each through the client's send and broadcast path (the fan-out to the members,
// joining, encoding), which the main thread used to run itself inside the native.
#pragma once

#include <cstddef>
#include <string>

#include "plugin/ScriptSendQueue.h"

// Sends that may wait for the send thread; a send beyond that is dropped (the console says so).
constexpr std::size_t kScriptSendCapacity = 1024;

// Queues one send, its texts (the contact's name or UIN, empty for kToAll; the text) written
// by lpFill straight into the queue's slot, without allocating while they fit the queue's
// buffers: a native reads its arguments once, into their place. Takes no lock the send
// thread holds while at work (only the wake-up of a sleeping one); never waits for a send. False when the queue was full and the send was dropped.
bool QueueScriptSend(ScriptSendKind kind, ScriptSendQueue::Fill lpFill, void* lpContext);
// Allots the queue's buffers (the client's start-up, before the natives may send).
void PrepareScriptSends();
// Hands every send queued so far to the client, then ends the send thread (Unload, "/exit":
// before the client's objects go). A later send starts it again.
void StopScriptSends();
// Sends waiting for the send thread (tests, benchmarks).
std::size_t PendingScriptSends();
