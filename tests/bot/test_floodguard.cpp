// The per-sender flood limit: lines within an interval pass up to the limit, the first one
// beyond is said once, the rest drop quietly, and the next interval starts afresh; the table
// never grows past its bound.
#include <gtest/gtest.h>

#include <string>

#include "bot/FloodGuard.h"

namespace {

using Verdict = FloodGuard::Verdict;

TEST(FloodGuard, LinesBeyondTheLimitWithinTheIntervalAreDroppedAndSaidOnce) {
    struct Row {
        const char* szUIN;
        unsigned long long nAtMs;
        Verdict expected;
    };
    // Three lines in 10 s each.
    // clang-format off
    const Row kRows[] = {
        {"100002", 0, Verdict::kPass},          {"100002", 100, Verdict::kPass},
        {"100002", 200, Verdict::kPass},        {"100002", 300, Verdict::kFirstDrop},
        {"100003", 300, Verdict::kPass},        // another member is not touched
        {"100002", 9999, Verdict::kDrop},       {"100002", 10000, Verdict::kPass},  // a new interval
        {"100002", 10001, Verdict::kPass},      {"100002", 10002, Verdict::kPass},
        {"100002", 10003, Verdict::kFirstDrop},  // said again, once per interval
    };
    // clang-format on
    FloodGuard guard;
    for (const Row& row : kRows)
        EXPECT_EQ(guard.Count(row.szUIN, row.nAtMs, 3, 10), row.expected)
            << row.szUIN << " at " << row.nAtMs;
    EXPECT_EQ(guard.Dropped(), 3u);
}

TEST(FloodGuard, TheTableStaysWithinItsBoundAndForgetsOnlyFinishedIntervals) {
    FloodGuard guard;
    for (std::size_t i = 0; i < kFloodTableSize + 10; ++i)
        guard.Count(std::to_string(200000 + i), 0, 3, 10);
    EXPECT_EQ(guard.Size(), kFloodTableSize);
    // Once their intervals are over, a newcomer makes room.
    EXPECT_EQ(guard.Count("999999", 10000, 3, 10), Verdict::kPass);
    EXPECT_LE(guard.Size(), kFloodTableSize);
    EXPECT_EQ(guard.Count("999999", 10001, 3, 10), Verdict::kPass);
}

}  // namespace
