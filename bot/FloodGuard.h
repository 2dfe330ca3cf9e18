// The per-sender flood limit: a member who says more than FloodLines() chat lines within
// FloodSeconds() seconds has the rest of that interval's lines dropped, with one notice to
// the member and one console line per interval, so that one member cannot drown the chat.
// Commands are not counted (they never reach the guard); administrators and the console are
// exempt. The table is bounded like the login guard's.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

// The most senders the guard keeps at a time; beyond that the ones whose interval is over go.
constexpr std::size_t kFloodTableSize = 4096;

class FloodGuard {
public:
    enum class Verdict {
        kPass,       // relay the line
        kFirstDrop,  // drop it, and say so (once per interval)
        kDrop,       // drop it quietly: it was said already
    };
    // Counts one chat line of the UIN at the time nNowMs (a monotonic clock in milliseconds).
    Verdict Count(const std::string& strUIN, unsigned long long nNowMs, unsigned nLines,
                  unsigned nSeconds);
    unsigned long Dropped() const;
    std::size_t Size() const;
    void Clear();

private:
    struct Window {
        unsigned long long nStartMs;
        unsigned nLines;
        bool fSaid;
    };
    mutable std::mutex mtx;  // guards the table and the count
    std::unordered_map<std::string, Window> mapWindows;
    unsigned long nDropped = 0;
    void Sweep(unsigned long long nNowMs, unsigned long long nIntervalMs);
};

extern FloodGuard fgFlood;

// The chat line of szUIN passes the flood limit (administrators always do); on the first
// line dropped in an interval the sender gets the notice and the console a line.
bool FloodAllows(const char* szUIN);

// The notice to the sender; %u is the interval in seconds.
constexpr const char* kFloodNotice =
    "Too many lines: what you say is dropped for the rest of %u s.";
