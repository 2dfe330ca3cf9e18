// The three stages that move traffic, each pass behind its own lock on a thread that stays
// for the stage's next pass: the reader (one frame off the socket), the packet thread (the
// received frames through the engine) and the sender (one batch of the outgoing queue). Also what the stages need
// around them: the stall limits, the identity of the current connection (so that the loss
// of a session is noticed at once) and the count of the library's running threads.
#pragma once

#include <atomic>

class TCustomWinSocket;

// ---- Stage threads ------------------------------------------------------------------------
// Socket read event: takes hSemThreadHandler and starts a reader thread.
void ClientSocket1Read(void* lpSender, TCustomWinSocket* lpSocket);
// Packet timer tick, send timer tick.
void TimerEvent(void* lpArgument);
void Timer2Timer(void* lpArgument);

// Thread bodies (they release their stage's lock on every way out).
void* ThreadReadStage(void* lpArgs);
void* ThreadPackets(void* lpArgs);
void* ThreadSendData(void* lpArgs);

// Between ticks, on the thread that has just given the stage work (never the host's): the
// reader once it queued frames wakes the packet stage, and whatever queued messages (the
// packet thread, the scripts' sends) wakes the sender, which sends now when the rate model
// allows it. Only in the working session, only a free stage (a wake never waits, never counts
// towards a stall limit); otherwise the ticks carry on as before.
void WakePacketStage();
void WakeSender();

// The stages' threads that stay end (at shut-down, once no stage runs; a later pass starts
// them again).
void StopStageThreads();

// ---- Stall limits -------------------------------------------------------------------------
// A stage thread that has not ended after this many ticks of its timer (15 s of packet
// ticks, 5 s of send ticks) is given up: the next tick starts a fresh one (the sender after
// abandoning its batch) and says so on the console.
constexpr unsigned kPacketStallMs = 15000;
constexpr unsigned kSendStallMs = 5000;
// Recomputes both limits for the timers' current intervals and zeroes the counters.
void ResetStallLimits();
unsigned PacketStallLimit();
unsigned SendStallLimit();

// ---- The current connection ---------------------------------------------------------------
// Every successful TCP connect opens a new connection epoch; every deliberate deactivation
// closes it. The end of the stream or a failed send on the current session counts as a
// socket error; the login server's close after its reply does not.
void ConnectionOpened(bool fSession);
void ConnectionClosed();
unsigned CurrentEpoch();
// nCount frames were read on the connection of that epoch.
void FramesReadOn(unsigned nEpoch, unsigned nCount);
// Whether the current connection is up: nothing is written into one known to be gone.
bool IsConnectionLive();
// The reader saw the end of the stream or a read error on the connection of that epoch.
void StreamEndedOn(unsigned nEpoch);
// The packet thread, once the frames read before the end of a session's stream are handled:
// that end is handled now.
void HandlePendingLoss();
// A write to the connection failed (called by the sender; never blocks, takes no lock of the
// caller's lock order): handled on a thread of its own.
void ConnectionSendFailed(void* lpSocket);

// ---- Stopping -----------------------------------------------------------------------------
// Set while the library is being shut down: ticks and stages do nothing more.
extern std::atomic<bool> fShuttingDown;
// Sleeps up to nMilliseconds; ends early (false) when the library shuts down or, when
// nEpoch is not 0, once the connection of that epoch is no longer the current one.
bool PauseUnlessStopped(unsigned nMilliseconds, unsigned nEpoch = 0);
// Wakes every PauseUnlessStopped.
void WakePauses();

// Counts the threads that run the library's code (tick handlers, stage threads, the worker):
// the host may unmap the library only when none does.
class LibraryThread {
public:
    LibraryThread();
    ~LibraryThread();
    LibraryThread(const LibraryThread&) = delete;
    LibraryThread& operator=(const LibraryThread&) = delete;
};
int RunningLibraryThreads();
// Waits until no counted thread runs (and none has started for a short settling time);
// false when nWaitMs ran out first.
bool WaitLibraryThreadsEnded(unsigned nWaitMs);
