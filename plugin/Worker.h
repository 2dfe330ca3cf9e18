// The bot worker: the thread that icqconnect starts. It builds the client in a fixed order,
// gives the bot's own account its rights, arms the first connection and then reads operator
// lines from the console or only keeps the thread alive. Cancelling it never stops the client.
#pragma once

#include <pthread.h>

#include <cstddef>

// The resident worker sleeps in steps of this many seconds.
constexpr unsigned kKeepAliveSleepSeconds = 10;
// A console line holds at most this many characters; the rest comes as the next line.
constexpr size_t kConsoleLineMax = 127;
constexpr const char* kConsoleExit = "/exit";
constexpr const char* kConsoleEnter = "/enter";
constexpr const char* kChatStarting = "Chat starting...";

// The worker's body: the switches are connect-at-start, console and keep-alive (the plugin
// passes true, false, true). Returns 0 when it ends.
int enter(bool fConnectAtStart, bool fConsole, bool fKeepAlive);
// The thread function: enter(true, false, true).
void* ThreadICQ(void* lpArgument);

// icqconnect: starts the worker unless a client already exists in this process (one client
// per process; a second one would be built over the same global objects). True when started.
bool StartWorker();
// icqdisconnect and AmxUnload: stops the worker if it was started and not yet stopped (it
// ends at its next wait; nothing waits for it). The client keeps running.
void CancelWorker();
bool IsWorkerRunning();
// Makes a running enter() return at its next wait (a console character, the keep-alive
// sleep); start-up and a running command are finished first. For a program that runs enter
// on a thread of its own. ResetWorkerStop clears the request before enter runs again.
void RequestWorkerStop();
void ResetWorkerStop();
// True once icqconnect has started the one client of this process.
bool IsClientStarted();
// True once a worker has finished building the client (the natives may send from then on).
bool IsClientBuilt();
// After the client's objects were freed (Unload): natives drop their texts again.
void MarkClientReleased();
// Waits, at most nWaitMs, until the worker has built the client (Form1 and the other
// global objects are then published to every thread); false when the time ran out.
bool WaitClientBuilt(unsigned nWaitMs);

// What the console loop does with its input; replaceable for tests.
struct ConsoleActions {
    void (*OnExit)();                    // "/exit": save and tear the client down
    void (*OnEnter)();                   // "/enter": arm the connection (the line goes on too)
    void (*OnLine)(const char* szLine);  // every line but "/exit", to the interpreter
};
extern const ConsoleActions kClientConsoleActions;

// Reads one line of at most kConsoleLineMax characters, typed in UTF-8, from fdInput into
// szLine in CP1251 (cleared first; the newline is not stored); characters without a CP1251
// form become '?' and are counted in *lpnReplaced. False at the end of the input with
// nothing read, or when the worker is asked to stop.
bool ReadConsoleLine(int fdInput, char (&szLine)[kConsoleLineMax + 1],
                     std::size_t* lpnReplaced = nullptr);
// The console loop: until "/exit" (true), the end of the input or a stop request (false).
bool RunConsoleLoop(int fdInput, const ConsoleActions& actions);
