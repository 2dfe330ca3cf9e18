// The application object and the connection life cycle: TForm1 (Form1) owns the client
// socket of the ICQ connection and the five timers; MainForm (inside ProgramUI) holds the
// handlers behind them, and MasterData the bot's own account. Outside this file and
// session/Stages the timers are named by their roles (SessionTimer), never by their numbers,
// and the engine reaches all of this only through its hooks (InstallEngineHooks).
#pragma once

#include <atomic>

#include "oscar/EngineHooks.h"
#include "runtime/ClientSocket.h"
#include "runtime/Secret.h"
#include "runtime/String.h"
#include "runtime/Timer.h"

// Intervals of the timers at creation, milliseconds.
constexpr int kPacketTimerInterval = 500;
constexpr int kSendTimerInterval = 1200;
constexpr int kBootTimerInterval = 1000;
constexpr int kKeepAliveInterval = 4000;
constexpr int kReconnectTimerInterval = 1000;  // the reply watchdog's and reconnect delay's

class TForm1 {
public:
    TForm1();
    // Stops the five timers (which ends their threads), then closes the connection.
    ~TForm1();
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // Start-up: MainForm.CreateMainWnd, timer set-up, the connect timer armed.
    void FormCreate();
    // The stop sequence when a connection is wanted; then no connection is wanted
    // (formerly Stop1Click).
    void StopWantedConnection();
    // Points the client socket at a server and connects (closing the current connection
    // first). An empty host with a dotted address, or a host name.
    void Connect(const char* szAddress, const char* szHost, const char* szPort);
    // The close handler of "/exit": saves every setting (MainForm.SaveOpts), then
    // MainForm.OnExit (formerly SavePass; it never saved a password alone).
    void SaveAndExit();
    // The connection the engine sends on.
    TCustomWinSocket* Connection() { return ClientSocket1.Socket; }

    TClientSocket ClientSocket1;
    TTimer Timer1;  // SessionTimer::kPacket
    TTimer Timer2;  // SessionTimer::kSend
    TTimer Timer3;  // SessionTimer::kBoot
    TTimer Timer4;  // SessionTimer::kKeepAlive
    TTimer Timer5;  // SessionTimer::kReplyWatchdog and SessionTimer::kReconnectDelay
};

extern TForm1* Form1;

// The handler set behind the application object.
class TMainForm {
public:
    // Creates the process-wide objects in their fixed order, loads the settings and plugs
    // the engine's hooks in (no window).
    void CreateMainWnd();
    // The connect sequence to the login server (formerly ButtonGO_Click) and the stop
    // sequence (formerly ButtonStop_Click).
    void BeginLogin();
    void StopConnection();
    void Connect(const char* szAddress, const char* szHost, const char* szPort);
    // The work of the socket's handlers.
    void MainSocketConnect(TCustomWinSocket* lpSocket);
    void MainSocketError(TCustomWinSocket* lpSocket);
    void MainSocketRead(TCustomWinSocket* lpSocket);
    // A set-up stage failed (session/SetupDeadline.h said why): the connection is closed and
    // the client goes on as after a lost connection.
    void SetupFailed();
    // What a lost connection leaves behind: with fReconnect the watchdog armed at
    // nTimeReconnect, without it the client stopped.
    void ConnectionFailed();
    // The packet and send timers' ticks (session/Stages.cpp).
    void Timer1Event(TCustomWinSocket* lpSocket);
    void Timer2Event();
    // Saves everything (the settings' SaveOpts, quietly when nQuiet is non-zero).
    bool SaveOpts(int nQuiet);
    // Releases the client at exit: timers and socket first, then the objects their threads
    // use, then the named locks.
    void OnExit();
};

// The bot's own ICQ account.
struct TMasterData {
    String UIN;
    String Nick;
    SecretText Password;  // in the secrets' region, which a core dump leaves out
};

class Interface {
public:
    TMainForm MainForm;
    TMasterData MasterData;
};

extern Interface ProgramUI;

// ---- Connection flags (plain shared flags, each written with single stores) ---------------
// Where the connection stands is its phase (oscar/Phase.h); these say what is wanted of it.
// A connection is wanted (formerly fStopButton).
extern std::atomic<bool> fConnectionWanted;
// Socket errors and losses are acted on (formerly fNoButtonStop).
extern std::atomic<bool> fWatchErrors;
// A stop came; a connect completing now is dropped.
extern std::atomic<bool> fMustStop;

// ---- The timers by role -------------------------------------------------------------------
// Switching one on does nothing once the library shuts down. The reply watchdog and the
// reconnect delay are Timer5: the one that was armed last is the role it has.
void SwitchTimer(SessionTimer timer, bool fOn);
bool IsTimerOn(SessionTimer timer);
// The speed regime and the server's rate notices set the send timer's interval.
void SetTimerInterval(SessionTimer timer, int nMilliseconds);
int TimerInterval(SessionTimer timer);

// ---- The engine's hooks -------------------------------------------------------------------
// Plugs the session and the bot into the engine's hooks (oscar/EngineHooks.h), leaving the
// scripts' hook as the bridge set it; CreateMainWnd calls it, OnExit clears every hook.
// Test fixtures that run the engine with the bot call it too.
void InstallEngineHooks();
// The console line of a phase change: "Phase: working".
String PhaseLine(ConnectionPhase phase);

// ---- Life-cycle operations ----------------------------------------------------------------

// The connect sequence (MainForm.BeginLogin).
void StartICQ();
// Closes the socket and, when the own account is complete, marks a connection wanted
// (formerly OnButtonGo).
void MarkConnectionWanted();
bool IsConnectionWanted();
// No connection is wanted any more; nothing is stopped (the login error path: the server
// closes). Formerly OnStopClick.
void GiveUpConnection();
// After a socket error: with fReconnect the reconnect delay gets nTimeReconnect, without it
// the socket closes; no connection is wanted (formerly OnSocketError).
void PrepareReconnect();

// Tick handlers of the boot timer, the keep-alive timer and Timer5 (the reply watchdog or the
// reconnect delay).
void Timer3Timer(void* lpArgument);
void Timer4Timer(void* lpArgument);
void Timer5Timer(void* lpArgument);

// The client socket's handlers.
void ClientSocket1Connect(void* lpSender, TCustomWinSocket* lpSocket);
void ClientSocket1Error(void* lpSender, TCustomWinSocket* lpSocket, int nErrorEvent,
                        int& nErrorCode);

// Stops everything of the client that runs on threads of its own before the host unloads
// the library: no tick acts any more, the five timers and the socket stop, pauses end, and
// the call waits (at most nWaitMs) until no thread of the library runs. Objects are not
// freed. True when every thread ended in time. Called on the host's thread by Unload, or on
// the worker by OnExit (the calling thread is not waited for). After it nothing restarts.
// A connect under way ends as soon as the socket is closed; what the bound cannot cover is a
// thread inside the system's resolver (a host name, or the reverse lookup of an address,
// while the name servers do not answer), which returns only after the resolver's own
// time-outs.
bool ShutdownClient(unsigned nWaitMs);
constexpr unsigned kShutdownWaitMs = 4000;
