// Shared pieces of the benchmark programs: command-line flags, a cycle clock calibrated
// against the monotonic clock, distributions, the process's CPU and memory, and the
// result file each program appends its section of bench/results.md to.
#pragma once

#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// --name value flags; everything has a default so that a bare run is the quick one.
class Flags {
public:
    Flags(int argc, char** argv) : vArgs(argv + 1, argv + argc) {}
    std::string Get(const std::string& strName, const std::string& strDefault) const {
        for (std::size_t i = 0; i + 1 < vArgs.size(); ++i)
            if (vArgs[i] == "--" + strName) return vArgs[i + 1];
        return strDefault;
    }
    double Number(const std::string& strName, double dDefault) const {
        std::string s = Get(strName, "");
        return s.empty() ? dDefault : std::atof(s.c_str());
    }

private:
    std::vector<std::string> vArgs;
};

inline double NowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The time-stamp counter: a few nanoseconds to read, so that calls of tens of nanoseconds
// can be timed one by one. Its rate is measured against the monotonic clock.
class CycleClock {
public:
    CycleClock() {
        auto t0 = std::chrono::steady_clock::now();
        uint64_t c0 = __rdtsc();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        uint64_t c1 = __rdtsc();
        auto t1 = std::chrono::steady_clock::now();
        double dNs = std::chrono::duration<double, std::nano>(t1 - t0).count();
        dNsPerCycle = dNs / static_cast<double>(c1 - c0);
        // The cost of the two reads themselves, taken off every sample.
        std::vector<uint64_t> v;
        for (int i = 0; i < 10000; ++i) {
            uint64_t a = Read();
            uint64_t b = Read();
            v.push_back(b - a);
        }
        std::sort(v.begin(), v.end());
        qwOverhead = v[v.size() / 2];
    }
    static uint64_t Read() {
        asm volatile("lfence" ::: "memory");
        uint64_t c = __rdtsc();
        asm volatile("lfence" ::: "memory");
        return c;
    }
    double Ns(uint64_t qwCycles) const {
        uint64_t c = qwCycles > qwOverhead ? qwCycles - qwOverhead : 0;
        return static_cast<double>(c) * dNsPerCycle;
    }
    double OverheadNs() const { return static_cast<double>(qwOverhead) * dNsPerCycle; }
    double GHz() const { return 1.0 / dNsPerCycle; }

private:
    double dNsPerCycle = 1.0;
    uint64_t qwOverhead = 0;
};

// Percentiles of one run's samples (nearest rank).
class Distribution {
public:
    void Add(double d) { v.push_back(d); }
    std::size_t Count() const { return v.size(); }
    double Pct(double p) {
        if (v.empty()) return 0;
        Sort();
        std::size_t n = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size()));
        if (n >= v.size()) n = v.size() - 1;
        return v[n];
    }
    double Max() { return Pct(100); }
    double Mean() const {
        double s = 0;
        for (double d : v) s += d;
        return v.empty() ? 0 : s / static_cast<double>(v.size());
    }
    std::size_t Above(double d) const {
        return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [&](double x) { return x > d; }));
    }

private:
    void Sort() {
        if (!fSorted) std::sort(v.begin(), v.end());
        fSorted = true;
    }
    std::vector<double> v;
    bool fSorted = false;
};

// The same figures for runs too long to keep every sample (a tick loop makes tens of
// millions): nanosecond buckets up to 10 µs, the rarer longer samples kept as they are.
class Histogram {
public:
    void Add(double dNs) {
        ++nCount;
        if (dNs > dMax) dMax = dNs;
        if (dNs < kBuckets) {
            ++aBuckets[static_cast<std::size_t>(dNs)];
        } else {
            vLong.push_back(dNs);
            fSorted = false;
        }
    }
    std::size_t Count() const { return nCount; }
    double Max() const { return dMax; }
    double Pct(double p) {
        if (nCount == 0) return 0;
        std::size_t nRank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(nCount));
        if (nRank >= nCount) nRank = nCount - 1;
        std::size_t nSeen = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            nSeen += aBuckets[i];
            if (nSeen > nRank) return static_cast<double>(i);
        }
        if (!fSorted) std::sort(vLong.begin(), vLong.end());
        fSorted = true;
        return vLong[nRank - nSeen];
    }
    std::size_t Above(double d) const {
        return static_cast<std::size_t>(std::count_if(vLong.begin(), vLong.end(), [&](double x) { return x > d; }));
    }

private:
    static constexpr std::size_t kBuckets = 10000;
    std::vector<uint64_t> aBuckets = std::vector<uint64_t>(kBuckets);
    std::vector<double> vLong;
    std::size_t nCount = 0;
    double dMax = 0;
    bool fSorted = true;
};

// CPU seconds of the whole process (every thread, ended ones included) and of the caller.
double ProcessCpuSeconds();
double ThreadCpuSeconds();
// Resident set size in KiB.
long RssKiB();

// CPU over a window, split as the idle figures are read: the whole process (every thread, ended
// ones included), the thread that opened the window (the host's main thread), and the rest (the
// bot's threads), each in % of one core over the window's wall time.
class CpuWindow {
public:
    CpuWindow() : dProcess0(ProcessCpuSeconds()), dThread0(ThreadCpuSeconds()), dWall0(NowMs()) {}
    // Closes the window; call it on the thread that opened it.
    void Stop() {
        dProcess = ProcessCpuSeconds() - dProcess0;
        dThread = ThreadCpuSeconds() - dThread0;
        dWallS = (NowMs() - dWall0) / 1000.0;
    }
    double WallSeconds() const { return dWallS; }
    double ProcessPct() const { return Pct(dProcess); }
    double ThreadPct() const { return Pct(dThread); }
    double OthersPct() const { return Pct(dProcess - dThread); }

private:
    double Pct(double dSeconds) const { return dWallS > 0 ? 100.0 * dSeconds / dWallS : 0; }
    double dProcess0, dThread0, dWall0;
    double dProcess = 0, dThread = 0, dWallS = 0;
};

// Appends markdown lines to the file named by --out (and echoes them to standard output,
// which the benchmarks keep free of the bot's console).
class Report {
public:
    explicit Report(const std::string& strPath);
    ~Report();
    void Line(const std::string& strText);
    void Printf(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

private:
    FILE* lpFile = nullptr;
};

// "met" or "MISSED" for a bar.
inline const char* Verdict(bool fMet) { return fMet ? "met" : "**missed**"; }

// The rows of the goals' table of the results (scripts/bench.sh --goals): one line per figure
// appended to the file named by --goals, tab-separated: goal, key (which row of the causes in
// bench/goals-notes.md explains a miss), figure, measured, bar, measured ÷ bar (≤ 1 is met;
// for a floor, bar ÷ measured; empty where no ratio applies), met or missed. Nothing without
// a file.
void GoalRow(const std::string& strFile, int nGoal, const char* szKey, const std::string& strFigure,
             const std::string& strMeasured, const std::string& strBar, double dRatio, bool fMet);

}  // namespace bench
