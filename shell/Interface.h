// The application object and the connection life cycle: TForm1 (Form1) owns the client
// socket of the ICQ connection and the five timers; MainForm (inside ProgramUI) holds the
// handlers behind them, and MasterData the bot's own account.
#pragma once

#include <atomic>

#include "runtime/ClientSocket.h"
#include "runtime/Secret.h"
#include "runtime/String.h"
#include "runtime/Timer.h"

// Intervals of the timers at creation, milliseconds.
constexpr int kTimer1Interval = 500;   // packet timer
constexpr int kTimer2Interval = 1200;  // send timer
constexpr int kTimer3Interval = 1000;  // connect timer
constexpr int kTimer4Interval = 4000;  // keep-alive timer
constexpr int kTimer5Interval = 1000;  // reconnect watchdog

class TForm1 {
public:
    TForm1();
    // Stops the five timers (which ends their threads), then closes the connection.
    ~TForm1();
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // Start-up: MainForm.CreateMainWnd, timer set-up, the connect timer armed.
    void FormCreate();
    // The stop sequence when a connection is wanted; then no connection is wanted.
    void Stop1Click();
    // Points the client socket at a server and connects (closing the current connection
    // first). An empty host with a dotted address, or a host name.
    void Connect(const char* szAddress, const char* szHost, const char* szPort);
    // The close handler: saves the options (MainForm.SaveOpts), then MainForm.OnExit.
    void SavePass();
    // The connection the engine sends on.
    TCustomWinSocket* Connection() { return ClientSocket1.Socket; }

    TClientSocket ClientSocket1;
    TTimer Timer1;  // packet
    TTimer Timer2;  // send
    TTimer Timer3;  // connect
    TTimer Timer4;  // keep-alive
    TTimer Timer5;  // reconnect watchdog
};

extern TForm1* Form1;

// The handler set behind the application object.
class TMainForm {
public:
    // Creates the process-wide objects in their fixed order and loads the settings.
    void CreateMainWnd();
    // The connect sequence and the stop sequence.
    void ButtonGO_Click();
    void ButtonStop_Click();
    void Connect(const char* szAddress, const char* szHost, const char* szPort);
    // The work of the socket's handlers.
    void MainSocketConnect(TCustomWinSocket* lpSocket);
    void MainSocketError(TCustomWinSocket* lpSocket);
    void MainSocketRead(TCustomWinSocket* lpSocket);
    // A set-up stage failed (shell/SetupDeadline.h said why): the connection is closed and
    // the client goes on as after a lost connection.
    void SetupFailed();
    // What a lost connection leaves behind: with fReconnect the watchdog armed at
    // nTimeReconnect, without it the client stopped.
    void ConnectionFailed();
    // The packet and send timers' ticks (shell/Stages.cpp).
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
extern std::atomic<bool> fStopButton;    // a connection is wanted
extern std::atomic<bool> fNoButtonStop;  // socket errors are acted on
extern std::atomic<bool> fMustStop;      // a stop came; a connect completing now is dropped
extern std::atomic<bool> fInChat;        // the connection is set up and working
extern std::atomic<bool> fFirst;         // talking to the BOS server (after the redirect)

// ---- Timer switches -----------------------------------------------------------------------
void Timer1Enabled(bool fValue);
void Timer2Enabled(bool fValue);
void Timer3Enabled(bool fValue);
void Timer4Enabled(bool fValue);
void Timer5Enabled(bool fValue);
bool IsTimer1Enabled();
bool IsTimer2Enabled();
bool IsTimer3Enabled();
bool IsTimer4Enabled();
bool IsTimer5Enabled();
// The send timer's interval (the speed regime and the server's rate notices set it).
void SetPacketTimer(unsigned short wMilliseconds);
// The packet timer's interval.
void SetHandleTimer(unsigned short wMilliseconds);
int GetPacketTimer();
int GetHandleTimer();

// ---- Life-cycle operations ----------------------------------------------------------------

void StartICQ();
void OnButtonGo();
bool IsButtonStop();
void OnStopClick();
void OnSocketError();

// Tick handlers of the connect timer, the keep-alive timer and the reconnect watchdog.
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
