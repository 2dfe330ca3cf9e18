// The scripts' sends of the running plugin: one queue (plugin/ScriptSendQueue) whose thread
// runs each send through the client's send and broadcast path, counted as a thread of the
// library (Unload waits for it).
#include "plugin/ScriptSends.h"

#include <cstdio>

#include "plugin/ClientHooks.h"
#include "plugin/ScriptSendQueue.h"
#include "plugin/Worker.h"
#include "runtime/TickLayout.h"
#include "session/Stages.h"
#include "settings/Console.h"

namespace {

// Drops are reported the first time and then every this many.
constexpr unsigned kReportDropsEvery = 100;

const char* NativeName(ScriptSendKind kind) {
    static const char* const kNames[] = {"icqsendmessage", "icqsendtoname", "icqsendonuin"};
    return kNames[static_cast<int>(kind)];
}

// The client's send for one queued send.
void Deliver(ScriptSend& send, bool fQueueThread) {
    LibraryThread counted;
    // After Unload has freed the client, a late send has nothing to go through.
    if (!IsClientBuilt()) return;
    switch (send.kind) {
    case ScriptSendKind::kToAll: ScriptSendToAll(&send.strText[0]); break;
    case ScriptSendKind::kToName: ScriptSendToName(&send.strTarget[0], &send.strText[0]); break;
    case ScriptSendKind::kOnUIN: ScriptSendOnUIN(&send.strTarget[0], &send.strText[0]); break;
    }
    // A quiet chat's line leaves now; a burst waits for the send ticks. Never from the host's
    // thread (a send carried out there because no send thread could start).
    if (fQueueThread) WakeSender();
}

// Read by every send native: beside the every-tick flag.
VORBEL_TICK_DATA ScriptSendQueue sqScriptSends(kScriptSendCapacity, Deliver);

}  // namespace

namespace {

__attribute__((noinline)) void ReportDrop(ScriptSendKind kind) {
    if ((sqScriptSends.Drops() - 1) % kReportDropsEvery == 0) {
        char szLine[160];
        std::snprintf(szLine, sizeof szLine,
                      "icq_plug: %s, the bot is behind the scripts' sends; text dropped",
                      NativeName(kind));
        OutToConsole(szLine, false);
    }
}

VORBEL_TICK_CODE bool Queued(ScriptSendKind kind, ScriptSendQueue::Result result) {
    if (result != ScriptSendQueue::Result::kDropped) {
        return true;
    }
    ReportDrop(kind);
    return false;
}

}  // namespace

VORBEL_TICK_CODE bool QueueScriptSend(ScriptSendKind kind, ScriptSendQueue::Fill lpFill,
                                      void* lpContext) {
    return Queued(kind, sqScriptSends.Queue(kind, lpFill, lpContext));
}

void PrepareScriptSends() { sqScriptSends.Prepare(); }

void StopScriptSends() { sqScriptSends.Stop(); }

std::size_t PendingScriptSends() { return sqScriptSends.Pending(); }
