// The outgoing queue's free functions: engine time (the rate model's clock), the level
// formula of the server's rate classes, and the speed regime SetTimeReg.
#pragma once

#include <atomic>

// Whole seconds since the epoch times 1000, wrapping modulo 2^32.
unsigned int EngineTime();
// Replaces the clock (tests drive the rate model with it); null restores the real one.
void SetEngineClock(unsigned int (*pfnClock)());

// The OSCAR rate formula: ((W-1)/W)*L + D/W, truncated; with fNight the time term counts
// four times. Not capped at the class's max level.
unsigned int LevelFormula(unsigned int dwWindow, unsigned int dwLevel, unsigned int dwElapsed,
                          bool fNight);

// The batch limit restored when the server reports normal operation in the fExtrim regime.
extern std::atomic<unsigned short> nStartCount;

// One row of the fExtrim regime: from this many chat members on.
struct SpeedRow {
    unsigned nMinMembers;
    unsigned short wBatchLimit;
    unsigned short wStartCount;
    unsigned short aPace[4];
    unsigned short wTimer;
};
// The row for a number of chat members.
const SpeedRow& SpeedRowFor(unsigned nChatMembers);

// Applies the speed regime to lpdgManager (and, in the fExtrim regime, to the send timer
// through the send timer's hook); called whenever chat membership changes.
void SetTimeReg();
