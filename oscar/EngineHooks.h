// What the engine asks of the layers above it (the session, the bot, the scripts' bridge),
// in one structure of plain function pointers. The session fills it at start-up and clears
// it at exit; until then every hook is null, and a null hook does nothing and answers "no",
// nothing or zero (CallHook), so the engine runs alone in tests and fuzz targets.
#pragma once

#include <utility>
#include <vector>

#include "oscar/Phase.h"
#include "runtime/String.h"

class TCustomWinSocket;
struct QueuedPacket;

// The session's timers by what they do. The reply watchdog and the reconnect delay are one
// timer in two roles: armed by the keep-alive's tick it waits for the answer, armed after a
// loss (or a sign-off from elsewhere, or the server's pause notice) it waits to connect
// again; either way its tick stops the connection and connects again.
enum class SessionTimer {
    kPacket,          // each tick runs the received frames through the engine
    kSend,            // each tick sends one batch of the outgoing queue
    kBoot,            // the first connect once the settings allow it
    kKeepAlive,       // the keep-alive request while the session works
    kReplyWatchdog,   // the keep-alive's answer is due
    kReconnectDelay,  // the pause before connecting again
};

struct EngineHooks {
    // ---- The session: its connection ----
    // The connection a null socket means.
    TCustomWinSocket* (*MainConnection)() = nullptr;
    // Whether the connection is up (null: always; CallHook is not used for it).
    bool (*ConnectionLive)() = nullptr;
    // Whether the bot is in session now (null: whenever the set-up is not under way).
    bool (*InSession)() = nullptr;
    // A batch could not be written whole: the connection counts as lost.
    void (*SendFailed)(void* lpSocket) = nullptr;
    // Takes the messages a cleared outgoing queue still held (null: they go).
    void (*KeepUnsent)(std::vector<QueuedPacket>&& vMessages) = nullptr;
    // The identity of the current connection, and a pause that ends early once that
    // connection is replaced or the library stops (false then).
    unsigned (*CurrentEpoch)() = nullptr;
    bool (*PauseUnlessStopped)(unsigned nMilliseconds, unsigned nEpoch) = nullptr;
    // Points the socket at a server and connects (the redirect).
    void (*Connect)(const char* szAddress, const char* szHost, const char* szPort) = nullptr;
    // The stop sequence, when a connection is wanted; then none is wanted.
    void (*StopWantedConnection)() = nullptr;
    // No connection is wanted any more (nothing is stopped: the server closes).
    void (*GiveUpConnection)() = nullptr;
    // The phase changed (the session shows it).
    void (*PhaseChanged)(ConnectionPhase phase) = nullptr;

    // ---- The session: its timers ----
    void (*SwitchTimer)(SessionTimer timer, bool fOn) = nullptr;
    bool (*IsTimerOn)(SessionTimer timer) = nullptr;
    void (*SetTimerInterval)(SessionTimer timer, int nMilliseconds) = nullptr;
    int (*TimerInterval)(SessionTimer timer) = nullptr;
    // The stage threads' stall limits follow the timers' intervals (at the end of the set-up).
    void (*ResetStallLimits)() = nullptr;

    // ---- The session: the set-up's deadlines ----
    void (*BeginSetupStage)(SetupStage stage) = nullptr;
    void (*EndSetupStages)() = nullptr;
    SetupStage (*CurrentSetupStage)() = nullptr;
    // The current stage failed for that reason: the connection goes the way of a loss.
    void (*SetupStageFailed)(const char* szWhat) = nullptr;

    // ---- The bot ----
    // The bot's one lock (recursive), around roster walks and the server-side list.
    void (*LockBot)() = nullptr;
    void (*UnlockBot)() = nullptr;
    // An incoming text to the interpreter; true when it consumed it.
    bool (*Interpret)(char* szUIN, const String& strText, TCustomWinSocket* lpSocket) = nullptr;
    // The text as the console and the history may show it: the passwords of the commands
    // that carry one masked (null: the text as it is; only the engine alone runs so).
    String (*MaskPasswords)(const String& strText) = nullptr;
    // Whether the member's line may be relayed (the flood guard).
    bool (*FloodAllows)(const char* szUIN) = nullptr;
    // A chat line to every member but its sender.
    void (*Broadcast)(char* szFrom, const String& strLine, TCustomWinSocket* lpSocket) = nullptr;
    // A chat line for the scripts (set by the scripts' bridge).
    void (*PostToScripts)(const char* szFrom, const char* szText) = nullptr;

    // ---- The bot's roster (null: there is none) ----
    String (*ContactName)(const char* szUIN) = nullptr;
    String (*ContactUIN)(const char* szName) = nullptr;
    bool (*IsContact)(const char* szUIN) = nullptr;
    bool (*IsContactName)(const char* szName) = nullptr;
    bool (*IsMember)(const char* szUIN) = nullptr;
    bool (*IsBanned)(const char* szUIN) = nullptr;
    bool (*IsOnline)(const char* szUIN) = nullptr;
    void (*SetOnline)(const char* szUIN, bool fOnline) = nullptr;
    // The contact leaves the chat because it went off-line or could not be reached.
    void (*LeaveOffline)(const char* szUIN) = nullptr;
    unsigned (*MemberCount)() = nullptr;
    // The roster's AddContact and RenameContact results (kAddDone, kAddUINTaken, ...).
    int (*AddContact)(const char* szUIN, const char* szName) = nullptr;
    int (*RenameContact)(const char* szUIN, const char* szName) = nullptr;
    void (*SaveRoster)() = nullptr;
    // The roster changed (its notification).
    void (*RosterChanged)() = nullptr;
};

// The one instance, read by the engine; SetEngineHooks replaces it whole (at start-up and at
// exit), and a thread reading it meanwhile sees either the old or the new one.
const EngineHooks& CurrentEngineHooks();
void SetEngineHooks(const EngineHooks& hooks);

// Calls a hook; a null one answers its type's zero (false, 0, nullptr, an empty String,
// SetupStage::kNone).
template <auto EngineHooks::*Member, typename... Args>
auto CallHook(Args&&... args) {
    auto pfn = CurrentEngineHooks().*Member;
    using Result = decltype(pfn(std::forward<Args>(args)...));
    if (pfn == nullptr) return Result();
    return pfn(std::forward<Args>(args)...);
}

// Holds the bot's lock for a scope (nothing while the hooks are not set). The pair comes from
// one structure, so hooks replaced meanwhile never unlock what was not locked.
class BotHold {
public:
    BotHold() {
        const EngineHooks& hooks = CurrentEngineHooks();
        if (hooks.LockBot == nullptr || hooks.UnlockBot == nullptr) return;
        hooks.LockBot();
        pfnUnlock = hooks.UnlockBot;
    }
    ~BotHold() {
        if (pfnUnlock != nullptr) pfnUnlock();
    }
    BotHold(const BotHold&) = delete;
    BotHold& operator=(const BotHold&) = delete;

private:
    void (*pfnUnlock)() = nullptr;
};

// Shorthands for the session's timers.
inline void SwitchSessionTimer(SessionTimer timer, bool fOn) {
    CallHook<&EngineHooks::SwitchTimer>(timer, fOn);
}
inline bool IsSessionTimerOn(SessionTimer timer) {
    return CallHook<&EngineHooks::IsTimerOn>(timer);
}
inline void SetSessionInterval(SessionTimer timer, int nMilliseconds) {
    CallHook<&EngineHooks::SetTimerInterval>(timer, nMilliseconds);
}

// Traffic from the server proves the connection alive: it ends the keep-alive's wait for its
// answer. While the keep-alive does not run the timer is the reconnect delay after a loss,
// which a message read before the loss and handled after it must not cancel.
inline void EndReplyWait() {
    if (IsSessionTimerOn(SessionTimer::kKeepAlive) &&
        IsSessionTimerOn(SessionTimer::kReplyWatchdog))
        SwitchSessionTimer(SessionTimer::kReplyWatchdog, false);
}
