// TTimer: a periodic timer with a thread of its own that sleeps for the interval and runs
// every tick's handler on another thread, so a slow handler never delays the next tick. The
// interval is read again at the start of every period.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>

class TTimer;
struct TimerLoop;

typedef void (*TNotifyEvent)(void* lpArgument);

// The enabled state: assigning true starts the timer thread, false stops it.
class ClassTimerEnabled {
public:
    explicit ClassTimerEnabled(TTimer* lpOwner) : lpTimer(lpOwner) {}
    bool operator=(bool fValue);
    bool operator==(bool fValue) const { return fState.load() == fValue; }
    bool operator&&(bool fValue) const { return fState.load() && fValue; }
    explicit operator bool() const { return fState.load(); }
    // Whether a timer thread runs (for the owner and tests).
    bool HasThread();

private:
    friend class TTimer;
    TTimer* lpTimer;
    std::atomic<bool> fState{false};
    std::mutex mtxThread;  // serialises enabling and disabling
    std::shared_ptr<TimerLoop> lpRunning;
    void Stop();
};

class TTimer {
public:
    TTimer();
    ~TTimer();
    TTimer(const TTimer&) = delete;
    TTimer& operator=(const TTimer&) = delete;

    std::atomic<int> Interval{0};  // milliseconds; 0 never ticks
    ClassTimerEnabled Enabled;
    TNotifyEvent OnTimer = nullptr;  // taken when the timer is enabled
};
