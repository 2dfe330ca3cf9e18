// Load: fifty members enter the chat with "/in NICK", then chat for ten minutes at the rate the
// chat can carry, against the local server enforcing its default rate profile (the bot in its
// default regime, fMidSpeed). Counts, for every line a member wrote, each member who must
// receive it (every other member of the chat) and whether that member got it once; follows the
// server's rate counters, the bot's sessions, and the memory, threads and descriptors of the
// host's process, and times every ProcessTick of the host's main thread at a 1 ms pace.
// The bot runs in a process of its own, as in a host, so that its memory figures hold nothing
// of the server and the members (which keep what they receive); the two share a small mapping.
// After the drain the bot idles for a window with nothing offered (the members still signed on),
// and its process's CPU and memory are measured as bench_idle measures them.
//   bench_load [--duration S] [--members N] [--interval S] [--margin X] [--text-bytes B]
//              [--join-timeout S] [--drain S] [--idle S] [--sample-s S] [--out FILE] [--svg FILE]
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <new>
#include <thread>

#include "BenchBot.h"
#include "BenchCommon.h"
#include "oscar/DGManager.h"
#include "oscar/SendMessage.h"
#include "settings/Settings.h"
#include "support/HeapFigures.h"

using namespace bench;

namespace {

// The rate class whose limits main looks up in the default profile; the chat's capacity is worked
// out from its clear level.
constexpr unsigned short kMessageClass = 3;
// A message from the bot holding this text marks its recipient as a member; Take records the time
// and counts it neither as a relayed line nor as an other message.
constexpr const char* kWelcomeMark = "You have entered the chat as: ";
// In nanoseconds, so 100 µs: a ProcessTick above this is kept as a LongTick, and the empty regions
// above it are counted too.
constexpr double kLongTickNs = 100000;

// The order matters. The sampler thread runs while the phase is below kIdle, and the first four
// values index kPhaseNames and the per-phase tables. kDone has no entry in either, so it must stay
// last and kPhases must match the number of names.
enum Phase { kJoin, kChat, kDrain, kIdle, kDone };
const char* const kPhaseNames[] = {"join", "chat", "drain", "idle"};
constexpr int kPhases = 4;
// One slot is kept for the sample at the window's end, which leaves 63 for the ten-second ones;
// they cover a window of about 620 s, and a longer one gets no more until its end.
constexpr int kIdleSamplesMax = 64;

// What the host's process measures of itself on request.
struct HostSample {
    // The fields of -1 mean that nothing has been measured yet, or that a directory under /proc
    // could not be opened.
    long nRssKiB = -1;
    long nHeapKiB = -1;  // bytes the allocator has handed out, every arena
    int nThreads = -1;
    int nFds = -1;
    uint32_t nQueue = 0;  // packets waiting in the bot's outgoing queue
};

// The ProcessTick figures of one phase.
struct PhaseTicks {
    // Counts the ticks that delivered no chat line, in whichever phase; it has nothing to do with
    // the phase kIdle. The median, percentiles and maximum on the next line cover these ticks
    // alone, while the counts of long calls also take in the delivering ones.
    uint64_t nIdle = 0;
    double dMedian = 0, dP99 = 0, dP999 = 0, dMax = 0;
    int nWaited = 0, nPreempted = 0, nNeither = 0;  // calls over the bound, by what the thread did
    uint64_t nDelivering = 0;
    double dDeliveringMedian = 0, dDeliveringMax = 0;
    // An empty timed region right after each tick: what the machine alone costs a region of
    // code at this pace (a stalled virtual CPU, an interrupt), to read the ticks' tail against.
    double dEmptyP999 = 0, dEmptyMax = 0;
    uint64_t nEmptyLong = 0;
};

// A tick over the bound, with what the thread did meanwhile: a voluntary context switch means it
// waited (a lock, a system call that sleeps), an involuntary one that the scheduler took the
// core away; neither, that it ran (or the machine under it stalled).
struct LongTick {
    int nPhase;
    double dNs;
    long nVoluntary;
    long nInvoluntary;
    long nFaults;  // page faults (minor and major) during the call
    bool fDelivering;
};

// The idle window after the load, measured by the host's main thread (the sampler thread has
// ended by then, so that every thread but the main one is the bot's, as in bench_idle).
struct IdleFigures {
    // The shares are percentages of one core. The bot's share is what the process used apart from
    // the main thread, which is why no other helper thread may run during the window.
    double dWallS = 0, dBotPct = 0, dMainPct = 0, dProcessPct = 0;
    long aRssKiB[kIdleSamplesMax] = {};  // every 10 s, and at the window's end
    int nRss = 0;
    long nHeapStartKiB = -1, nHeapEndKiB = -1;
    int nThreads = -1, nFds = -1;
    uint32_t nQueueEnd = 0;
};

// The mapping both processes share, made before the fork. Plain fields are written before the
// atomic that publishes them and read after it.
struct Shared {
    std::atomic<int> nPort{0};  // the login port, once the server and the members are up
    std::atomic<int> nPhase{kJoin};
    std::atomic<int> nState{0};  // host: 0 starting, 1 working state, 2 results written, -1 failed
    // A request is a number one higher than the last. The host's sampler copies it to nSampleDone
    // once the fields of sample are filled, so equality of the two tells the asker that the
    // figures belong to its own request.
    std::atomic<int> nSampleRequest{0};
    std::atomic<int> nSampleDone{0};
    HostSample sample;
    int nOldUserLimit = 0, nUserLimit = 0;
    bool fShowTime = true, fShowNick = true;
    double dGHz = 0, dOverheadNs = 0;
    PhaseTicks aTicks[kPhases];
    // The longest calls of the whole run, longest first; nLongest says how many of the five slots
    // are filled.
    LongTick aLongest[5] = {};
    int nLongest = 0;
    int nUnavailable = 0;  // "Connection is unavailable" on the bot's console
    double dIdleS = 0;
    IdleFigures idle;
    // Set to 1 after every field of idle is written. The parent waits on it, and the host's loop
    // tests it so that the window is measured once.
    std::atomic<int> nIdleDone{0};
    char szError[2048] = {};
};

struct Sample {
    double dT;  // seconds since the join phase began
    int nPhase;
    HostSample host;
    // The server's running count for the bot's account, welcomes included, so differences between
    // samples are what matter.
    uint64_t nPackets;  // the bot's message sends that reached the server
    // Distinct deliveries, one for each line and recipient; duplicates are left out.
    uint64_t nReceived;
};

// Skips names that begin with a dot, which drops the "." and ".." entries. For /proc/self/fd the
// result includes the descriptor that opendir itself holds, the same one extra in every sample, so
// comparisons between samples still hold.
int CountEntries(const char* szDir) {
    DIR* d = opendir(szDir);
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

long HeapInUseKiB() { return static_cast<long>(vorbel::test::ReadHeapFigures().nInUse / 1024); }

bool Later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Who wrote which line and who received it. Lines are "L<id> " and filler; the bot relays them
// as "[hh:mm:ss] nick: text", several joined by CR LF into one message.
class Ledger {
public:
    // Keeps a reference to the users, not a copy, so the vector must outlive the ledger and keep
    // its size: the vectors here are sized from it once and share its index. An entry may be null
    // for a user who did not sign on.
    Ledger(std::vector<std::unique_ptr<vorbel::test::ScriptedUser>>& vUsersIn, std::vector<std::string> vNicksIn)
        : vUsers(vUsersIn), vNicks(std::move(vNicksIn)), vSeen(vUsers.size(), 0), vWelcomed(vUsers.size(), -1) {}

    // Must run before the first AddLine. AddLine adds up the expected deliveries from the
    // membership at that moment, while Count works from the present one, so a change between lines
    // would make the two totals disagree.
    void SetMembers(const std::vector<int>& v) {
        std::lock_guard<std::mutex> lock(mtx);
        vMember.assign(vUsers.size(), false);
        for (int i : v) vMember[i] = true;
        nMembers = v.size();
    }
    // A line's id is its index in vLines, so the caller takes Lines() as the id, adds the line,
    // and then sends it. Sending first could let a relayed copy arrive before its entry exists,
    // and it would count as an unknown line.
    void AddLine(int nSender, double dSentMs) {
        std::lock_guard<std::mutex> lock(mtx);
        vLines.push_back({nSender, dSentMs, std::vector<uint8_t>(vUsers.size(), 0)});
        // The writer is not owed a copy. With 50 members each line adds 49 expected deliveries.
        nExpected += nMembers - (vMember[nSender] ? 1 : 0);
    }
    int Lines() {
        std::lock_guard<std::mutex> lock(mtx);
        return static_cast<int>(vLines.size());
    }
    // Reads what each member received since the last call.
    void Poll() {
        // One time stamp serves the whole pass, so a measured latency includes the wait until the
        // next poll: about 100 ms in the chat phase and 500 ms in the drain.
        double dNow = NowMs();
        for (std::size_t i = 0; i < vUsers.size(); ++i) {
            // Comparing the counts first avoids fetching a user's whole message list when nothing
            // new has come.
            if (!vUsers[i] || vUsers[i]->MessageCount() == vSeen[i]) continue;
            std::vector<vorbel::test::ScriptedUser::Message> v = vUsers[i]->Messages();
            std::lock_guard<std::mutex> lock(mtx);
            for (; vSeen[i] < v.size(); ++vSeen[i]) Take(static_cast<int>(i), v[vSeen[i]], dNow);
        }
    }
    // Returns the time of the first welcome in NowMs milliseconds, or -1 while there has been
    // none.
    double WelcomedAt(int i) {
        std::lock_guard<std::mutex> lock(mtx);
        return vWelcomed[i];
    }
    struct Totals {
        uint64_t nExpected = 0, nReceived = 0, nMissing = 0, nDuplicates = 0, nToWriter = 0, nToOutsider = 0,
                 nWrongNick = 0, nUnknownLine = 0, nOther = 0, nPackets = 0, nLinesInPackets = 0;
        std::vector<int> vMissingLines;
    };
    // Goes through every line and every member, so its cost grows with lines times users. The
    // counters kept by Take are copied first; missing, received and duplicates are worked out
    // afresh from the receipt counts on each call.
    Totals Count() {
        std::lock_guard<std::mutex> lock(mtx);
        Totals t = totals;
        t.nExpected = nExpected;
        for (std::size_t l = 0; l < vLines.size(); ++l) {
            bool fMissing = false;
            for (std::size_t r = 0; r < vUsers.size(); ++r) {
                if (!vMember[r] || static_cast<int>(r) == vLines[l].nSender) continue;
                if (vLines[l].vCount[r] == 0) {
                    ++t.nMissing;
                    fMissing = true;
                } else {
                    ++t.nReceived;
                    // A recipient who got a line three times adds one to the received and two to
                    // the duplicates, so received plus missing equals expected whatever the
                    // duplicates.
                    t.nDuplicates += vLines[l].vCount[r] - 1u;
                }
            }
            if (fMissing) t.vMissingLines.push_back(static_cast<int>(l));
        }
        return t;
    }
    uint64_t Missing() { return Count().nMissing; }
    Distribution Latencies() {
        std::lock_guard<std::mutex> lock(mtx);
        return latency;
    }

private:
    struct Line {
        int nSender;
        double dSentMs;
        // Receipts of this line, one counter per user index.
        std::vector<uint8_t> vCount;
    };

    // Sorts one message into a welcome, a packet of relayed lines or something else. Runs with mtx
    // held by Poll, so it must not call the public methods that take the lock again.
    void Take(int nRecipient, const vorbel::test::ScriptedUser::Message& m, double dNow) {
        if (m.from != kBotUin) return;
        if (m.text.find(kWelcomeMark) != std::string::npos) {
            // Keeps the time of the first welcome; a repeated one changes nothing.
            if (vWelcomed[nRecipient] < 0) vWelcomed[nRecipient] = dNow;
            return;
        }
        bool fChat = false;
        std::size_t nAt = 0;
        // The bound is inclusive so that an empty text is still looked at once. At the last line
        // nEnd becomes the text's size and nAt moves two past it, which ends the loop.
        while (nAt <= m.text.size()) {
            std::size_t nEnd = m.text.find("\r\n", nAt);
            if (nEnd == std::string::npos) nEnd = m.text.size();
            // The operator |= evaluates its right side each time, so every line of the packet is
            // recorded; a short-circuiting || would stop after the first match.
            fChat |= TakeLine(nRecipient, m.text.substr(nAt, nEnd - nAt), dNow);
            nAt = nEnd + 2;
        }
        if (fChat)
            ++totals.nPackets;
        else
            ++totals.nOther;
    }
    // One relayed line; false when it is none.
    bool TakeLine(int nRecipient, const std::string& strLine, double dNow) {
        std::size_t nAt = 0;
        if (!strLine.empty() && strLine[0] == '[') {
            nAt = strLine.find("] ");
            if (nAt == std::string::npos) return false;
            nAt += 2;
        }
        std::size_t nColon = strLine.find(": L", nAt);
        if (nColon == std::string::npos) return false;
        std::string strNick = strLine.substr(nAt, nColon - nAt);
        int nId = std::atoi(strLine.c_str() + nColon + 3);
        ++totals.nLinesInPackets;
        // An id outside the ledger is counted but still reported as a relayed line, so that the
        // packet is not also counted among the other messages.
        if (nId < 0 || static_cast<std::size_t>(nId) >= vLines.size()) {
            ++totals.nUnknownLine;
            return true;
        }
        Line& line = vLines[nId];
        if (strNick != vNicks[line.nSender]) ++totals.nWrongNick;
        if (nRecipient == line.nSender) {
            ++totals.nToWriter;
        } else if (!vMember[nRecipient]) {
            ++totals.nToOutsider;
        } else {
            // Latency is taken at the first receipt, in seconds; duplicates do not shift the
            // distribution.
            if (line.vCount[nRecipient] == 0) latency.Add((dNow - line.dSentMs) / 1000.0);
            // The counter stops at 255. If it wrapped to 0, a line received 256 times would look
            // like a missing one.
            if (line.vCount[nRecipient] < 255) ++line.vCount[nRecipient];
        }
        return true;
    }

    std::mutex mtx;
    std::vector<std::unique_ptr<vorbel::test::ScriptedUser>>& vUsers;
    std::vector<std::string> vNicks;
    std::vector<std::size_t> vSeen;
    std::vector<double> vWelcomed;
    // This initialiser reads vUsers, so it depends on vUsers being declared above it: members are
    // initialised in the order of declaration.
    std::vector<bool> vMember = std::vector<bool>(vUsers.size(), false);
    std::size_t nMembers = 0;
    std::vector<Line> vLines;
    uint64_t nExpected = 0;
    Totals totals;
    Distribution latency;
};

// A plot of one or more series over time, with the phases marked.
struct Series {
    const char* szName;
    const char* szColour;
    std::vector<double> v;
};

// Draws one chart whose frame starts nTop pixels down the page. The series are expected to hold
// one value per entry of vT; where the lengths differ, the shorter one ends the line. The value
// axis fits the data rather than starting at 0, so that slow growth of a large figure can be seen.
void Panel(FILE* f, int nTop, const char* szTitle, const char* szUnit, const std::vector<double>& vT,
           const std::vector<Series>& vSeries, const std::vector<std::pair<double, const char*>>& vMarks) {
    const int nLeft = 80, nWidth = 820, nHeight = 240;
    double dMaxT = vT.empty() ? 1 : std::max(1.0, vT.back());
    double dLo = 1e300, dHi = -1e300;
    for (const Series& s : vSeries)
        for (double d : s.v) {
            dLo = std::min(dLo, d);
            dHi = std::max(dHi, d);
        }
    // With no values the limits are still crossed over, and the axis becomes 0 to 1.
    if (dLo > dHi) dLo = 0, dHi = 1;
    // A margin of at least 1 on the upper side keeps the range above zero for a flat series, which
    // the division in Y needs.
    double dPad = std::max(1.0, (dHi - dLo) * 0.1);
    dLo = std::max(0.0, dLo - dPad);
    dHi += dPad;
    // Maps seconds to pixels. With a last sample at 1000 s, t = 500 lands at 80 + 0.5 × 820 = 490.
    auto X = [&](double t) { return nLeft + t / dMaxT * nWidth; };
    // SVG's y grows downward, so the value is subtracted from the bottom edge: dLo sits on it and
    // dHi on the top one.
    auto Y = [&](double d) { return nTop + nHeight - (d - dLo) / (dHi - dLo) * nHeight; };
    fprintf(f, "<text x='%d' y='%d' font-weight='bold'>%s</text>\n", nLeft, nTop - 8, szTitle);
    fprintf(f, "<rect x='%d' y='%d' width='%d' height='%d' fill='none' stroke='#888'/>\n", nLeft, nTop, nWidth,
            nHeight);
    for (int i = 0; i <= 4; ++i) {
        double d = dLo + (dHi - dLo) * i / 4;
        fprintf(f, "<line x1='%d' x2='%d' y1='%.1f' y2='%.1f' stroke='#ddd'/>", nLeft, nLeft + nWidth, Y(d), Y(d));
        fprintf(f, "<text x='%d' y='%.1f' text-anchor='end' font-size='11'>%.0f</text>\n", nLeft - 4, Y(d) + 4, d);
    }
    fprintf(f, "<text x='12' y='%d' font-size='11' transform='rotate(-90 12 %d)'>%s</text>\n", nTop + nHeight / 2,
            nTop + nHeight / 2, szUnit);
    // Labels every 120 s, or every 300 s once the run is longer than 1200 s, so that they do not
    // run into each other.
    for (int s = 0; s <= static_cast<int>(dMaxT); s += dMaxT > 1200 ? 300 : 120)
        fprintf(f, "<text x='%.1f' y='%d' text-anchor='middle' font-size='11'>%d</text>\n", X(s), nTop + nHeight + 14,
                s);
    for (const auto& mark : vMarks) {
        fprintf(f, "<line x1='%.1f' x2='%.1f' y1='%d' y2='%d' stroke='#c33' stroke-dasharray='4,3'/>", X(mark.first),
                X(mark.first), nTop, nTop + nHeight);
        fprintf(f, "<text x='%.1f' y='%d' font-size='11' fill='#c33'>%s</text>\n", X(mark.first) + 3, nTop + 12,
                mark.second);
    }
    int nKey = 0;
    for (const Series& s : vSeries) {
        fprintf(f, "<polyline fill='none' stroke='%s' stroke-width='1.5' points='", s.szColour);
        for (std::size_t i = 0; i < s.v.size() && i < vT.size(); ++i) fprintf(f, "%.1f,%.1f ", X(vT[i]), Y(s.v[i]));
        // The key entries stack upward from the bottom right corner, 14 pixels apart, one per
        // series.
        fprintf(f, "'/>\n<text x='%d' y='%d' font-size='11' fill='%s'>%s</text>\n", nLeft + nWidth - 230,
                nTop + nHeight - 10 - 14 * nKey++, s.szColour, s.szName);
    }
}

// Writes two panels over the same time axis, so that memory can be read against the queue. If the
// file cannot be opened it returns without a message.
void WriteSvg(const std::string& strPath, const std::vector<Sample>& vSamples,
              const std::vector<std::pair<double, const char*>>& vMarks) {
    FILE* f = fopen(strPath.c_str(), "w");
    if (f == nullptr) return;
    std::vector<double> vT;
    Series rss{"resident memory (KiB)", "#1f77b4", {}}, heap{"heap in use (KiB)", "#2ca02c", {}};
    Series queue{"packets waiting in the bot's queue", "#ff7f0e", {}};
    for (const Sample& s : vSamples) {
        vT.push_back(s.dT);
        rss.v.push_back(s.host.nRssKiB);
        heap.v.push_back(s.host.nHeapKiB);
        queue.v.push_back(static_cast<double>(s.host.nQueue));
    }
    fprintf(f, "<svg xmlns='http://www.w3.org/2000/svg' width='940' height='640' font-family='sans-serif'>\n"
               "<rect width='100%%' height='100%%' fill='white'/>\n");
    Panel(f, 40, "Load run: memory of the host's process (the stand-in and the bot)", "KiB", vT, {rss, heap}, vMarks);
    Panel(f, 350, "Outgoing queue (the rate limit holding the relayed lines)", "packets", vT, {queue}, vMarks);
    fprintf(f, "<text x='470' y='630' text-anchor='middle' font-size='12'>seconds since the members began to "
               "enter the chat</text>\n</svg>\n");
    fclose(f);
}

// Builds a line that TakeLine can recognise again. For id 7 and 16 bytes it is "L0007 chatting a":
// six bytes of mark and ten of filler. The length is kept to at least 5, so that a small
// --text-bytes does not cut into a four-digit id.
std::string Text(int nId, std::size_t nBytes) {
    char sz[16];
    snprintf(sz, sizeof sz, "L%04d ", nId);
    std::string s = sz;
    static const char kFiller[] = "chatting along ";
    for (std::size_t i = 0; s.size() < nBytes; ++i) s += kFiller[i % (sizeof kFiller - 1)];
    s.resize(std::max<std::size_t>(nBytes, 5));
    return s;
}

// The host's process: the bot through the host stand-in, the main thread ticking every
// millisecond (absolute deadlines, no catching up after a late one) until the phase is done.
int RunHost(Shared& sh, int nMembers) {
    // Waits up to 6000 × 10 ms = 60 s for the parent to publish the login port.
    for (int i = 0; i < 6000 && sh.nPort.load() == 0; ++i) usleep(10000);
    if (sh.nPort.load() <= 0) {
        snprintf(sh.szError, sizeof sh.szError, "the local server did not come up");
        sh.nState = -1;
        return 1;
    }
    BotSetup setup;
    setup.strLoginAddress = "127.0.0.1:" + std::to_string(sh.nPort.load());
    // The members SignOnMembers made in the other process: UINs 100101 ..., nicknames m1 ...
    for (int i = 0; i < nMembers; ++i)
        setup.vContacts.push_back({std::to_string(100101 + i), "m" + std::to_string(i + 1)});
    BenchBot bot(setup);
    std::string strError;
    if (!bot.Start(60000, strError)) {
        snprintf(sh.szError, sizeof sh.szError, "%s", strError.c_str());
        sh.nState = -1;
        return 1;
    }
    // The default user limit (15) would turn most of the members away.
    sh.nOldUserLimit = nUserLimit;
    // Leaves ten places beyond the members. The old value is saved first because the report names
    // both, and the limit must be raised before nState becomes 1, since the parent then lets the
    // members ask to enter.
    if (nUserLimit < nMembers + 10) nUserLimit = static_cast<uint16_t>(nMembers + 10);
    sh.nUserLimit = nUserLimit;
    sh.fShowTime = fShowTime;
    sh.fShowNick = fShowNick;
    CycleClock clock;
    sh.dGHz = clock.GHz();
    sh.dOverheadNs = clock.OverheadNs();
    // Publishes the limits, the display switches and the clock figures written above; the parent
    // uses the switches to work out the length of a relayed line.
    sh.nState = 1;

    // Samples on a thread of their own; the stand-in's records (the host's log, the script's
    // calls) are cleared by the main thread between ticks, as a host writes its log away.
    std::atomic<bool> fClearRecords{false};
    // Answers the parent's requests, looking for one every 20 ms. Reading /proc and the heap takes
    // time, and doing it here keeps it off the thread whose ticks are measured. It ends by itself
    // once the phase reaches kIdle.
    std::thread tSampler([&] {
        int nDone = 0;
        while (sh.nPhase.load() < kIdle) {
            int nRequest = sh.nSampleRequest.load();
            if (nRequest != nDone) {
                sh.sample.nRssKiB = RssKiB();
                sh.sample.nHeapKiB = HeapInUseKiB();
                sh.sample.nThreads = CountEntries("/proc/self/task");
                sh.sample.nFds = CountEntries("/proc/self/fd");
                sh.sample.nQueue = static_cast<uint32_t>(lpdgManager->QueueLength());
                nDone = nRequest;
                // Stored after all the fields, so that a parent that sees the new number finds
                // complete figures.
                sh.nSampleDone = nDone;
                fClearRecords = true;
            }
            usleep(20000);
        }
    });

    struct Ticks {
        Histogram idle, delivering, empty;
    };
    std::vector<Ticks> vTicks(kPhases);
    std::vector<LongTick> vLong;
    auto& entry = bot.Host().Entry();
    struct timespec tsNext;
    clock_gettime(CLOCK_MONOTONIC, &tsNext);
    std::unique_ptr<CpuWindow> lpIdleCpu;
    double dIdleEnd = 0, dNextRss = 0;
    // The phase is read once per round, so a tick is filed under the phase it began in even if the
    // parent changes it meanwhile. kDone ends the loop before p can be used as an index.
    for (int p; (p = sh.nPhase.load()) != kDone;) {
        if (p == kIdle && sh.nIdleDone.load() == 0) {
            IdleFigures& idle = sh.idle;
            if (!lpIdleCpu) {
                // The sampler must be gone before the CPU window opens, or its work would be
                // counted as the bot's.
                if (tSampler.joinable()) tSampler.join();
                idle.nHeapStartKiB = HeapInUseKiB();
                lpIdleCpu.reset(new CpuWindow);
                dIdleEnd = NowMs() + sh.dIdleS * 1000.0;
                dNextRss = NowMs();
            }
            // The index stops one short of the array's end, which leaves room for the
            // unconditional sample when the window closes.
            if (NowMs() >= dNextRss && idle.nRss < kIdleSamplesMax - 1) {
                idle.aRssKiB[idle.nRss++] = RssKiB();
                // Advances from the planned time and not from now, so that small delays do not add
                // up over the window.
                dNextRss += 10000.0;
            }
            if (NowMs() >= dIdleEnd) {
                // The CPU window is closed first, so that reading the heap and /proc below is not
                // charged to it.
                lpIdleCpu->Stop();
                idle.aRssKiB[idle.nRss++] = RssKiB();
                idle.dWallS = lpIdleCpu->WallSeconds();
                idle.dBotPct = lpIdleCpu->OthersPct();
                idle.dMainPct = lpIdleCpu->ThreadPct();
                idle.dProcessPct = lpIdleCpu->ProcessPct();
                idle.nHeapEndKiB = HeapInUseKiB();
                idle.nThreads = CountEntries("/proc/self/task");
                idle.nFds = CountEntries("/proc/self/fd");
                idle.nQueueEnd = static_cast<uint32_t>(lpdgManager->QueueLength());
                // Set last, as it tells the parent that the idle figures are complete. The loop
                // goes on ticking in this phase until kDone, and those ticks still enter the idle
                // phase's histograms.
                sh.nIdleDone = 1;
            }
        }
        struct rusage ru0, ru1;
        getrusage(RUSAGE_THREAD, &ru0);
        // The tick counts as delivering if this number changes across the call.
        uint64_t nBefore = bot.Delivered();
        // Just the call lies between the two clock reads; the getrusage call and the delivery
        // count stay outside, so their cost does not enter the figure.
        uint64_t c0 = CycleClock::Read();
        entry.ProcessTick();
        uint64_t c1 = CycleClock::Read();
        double dNs = clock.Ns(c1 - c0);
        uint64_t c2 = CycleClock::Read();
        // Emits no instruction; it keeps the compiler from moving memory accesses across this
        // point, so that the region between the two reads stays empty.
        asm volatile("" ::: "memory");
        uint64_t c3 = CycleClock::Read();
        vTicks[p].empty.Add(clock.Ns(c3 - c2));
        bool fDelivering = bot.Delivered() != nBefore;
        (fDelivering ? vTicks[p].delivering : vTicks[p].idle).Add(dNs);
        if (dNs > kLongTickNs) {
            // The second getrusage is made for long calls alone, which spares the ordinary tick a
            // system call.
            getrusage(RUSAGE_THREAD, &ru1);
            vLong.push_back({p, dNs, ru1.ru_nvcsw - ru0.ru_nvcsw, ru1.ru_nivcsw - ru0.ru_nivcsw,
                             (ru1.ru_minflt - ru0.ru_minflt) + (ru1.ru_majflt - ru0.ru_majflt), fDelivering});
        }
        // Between ticks and outside the timed region. The exchange takes the request and resets it
        // in one step, so that one set by the sampler at the same moment is not lost.
        if (fClearRecords.exchange(false)) bot.Host().ClearRecords();
        // The idle window ticks every 5 ms, as bench_idle does; the load every millisecond.
        tsNext.tv_nsec += p == kIdle ? 5000000 : 1000000;
        if (tsNext.tv_nsec >= 1000000000) {
            tsNext.tv_nsec -= 1000000000;
            ++tsNext.tv_sec;
        }
        struct timespec tsNow;
        clock_gettime(CLOCK_MONOTONIC, &tsNow);
        // After a stall of 50 ms the deadline moves to the present and one tick follows at once.
        // Without this, some fifty ticks would run back to back and the figures would no longer
        // describe a 1 ms pace.
        if (Later(tsNow, tsNext)) tsNext = tsNow;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tsNext, nullptr);
    }
    if (tSampler.joinable()) tSampler.join();

    for (int p = 0; p < kPhases; ++p) {
        PhaseTicks& t = sh.aTicks[p];
        Ticks& ticks = vTicks[p];
        t.nIdle = ticks.idle.Count();
        t.dMedian = ticks.idle.Pct(50);
        t.dP99 = ticks.idle.Pct(99);
        t.dP999 = ticks.idle.Pct(99.9);
        t.dMax = ticks.idle.Max();
        t.nDelivering = ticks.delivering.Count();
        t.dDeliveringMedian = ticks.delivering.Pct(50);
        t.dDeliveringMax = ticks.delivering.Max();
        t.dEmptyP999 = ticks.empty.Pct(99.9);
        t.dEmptyMax = ticks.empty.Max();
        t.nEmptyLong = ticks.empty.Above(kLongTickNs);
    }
    // A voluntary switch is looked at first, so a call that both waited and was preempted counts
    // as waited. Each long call falls into exactly one group.
    for (const LongTick& t : vLong) {
        PhaseTicks& pt = sh.aTicks[t.nPhase];
        if (t.nVoluntary > 0)
            ++pt.nWaited;
        else if (t.nInvoluntary > 0)
            ++pt.nPreempted;
        else
            ++pt.nNeither;
    }
    // The classification above does not depend on order, so the list can be sorted in place to
    // take the five longest.
    std::sort(vLong.begin(), vLong.end(), [](const LongTick& a, const LongTick& b) { return a.dNs > b.dNs; });
    for (std::size_t i = 0; i < vLong.size() && i < 5; ++i) sh.aLongest[sh.nLongest++] = vLong[i];
    std::string strConsole = bot.Console();
    for (std::size_t nAt = 0; (nAt = strConsole.find("Connection is unavailable", nAt)) != std::string::npos; ++nAt)
        ++sh.nUnavailable;
    // Publishes the tick tables, the longest calls and the console count; the parent prints the
    // tick section when it finds this state.
    sh.nState = 2;
    // _exit does not flush the standard streams, so it is done here.
    fflush(nullptr);
    _exit(0);  // the client's threads keep running, as in a host; nothing is torn down
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    double dDuration = flags.Number("duration", 600);
    int nMembers = static_cast<int>(flags.Number("members", 50));
    // Stretches the interval between lines: 1.25 offers one line in 1.25 times the time the chat
    // needs for it, or 80 % of what it can carry.
    double dMargin = flags.Number("margin", 1.25);
    std::size_t nTextBytes = static_cast<std::size_t>(flags.Number("text-bytes", 16));
    double dJoinTimeout = flags.Number("join-timeout", 900);
    double dDrainMax = flags.Number("drain", 900);
    double dIdleS = flags.Number("idle", 60);
    double dSampleS = flags.Number("sample-s", 10);
    std::string strSvg = flags.Get("svg", "");

    // A shared anonymous mapping stays common to both processes after the fork; ordinary memory
    // would be copied, and neither side would see the other's writes.
    void* lpMap = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (lpMap == MAP_FAILED) {
        perror("bench_load: mmap");
        return 1;
    }
    // Constructed before the fork, so that both processes start from the same initialised atomics.
    Shared& sh = *new (lpMap) Shared;
    sh.dIdleS = dIdleS;
    // Text still buffered at the fork would be copied into the child and could be written twice.
    fflush(nullptr);
    // Done before the server and the members are created. The child inherits just the thread that
    // calls fork, so threads started earlier would be missing there, along with anything they had
    // locked.
    pid_t pidHost = fork();
    if (pidHost < 0) {
        perror("bench_load: fork");
        return 1;
    }
    if (pidHost == 0) _exit(RunHost(sh, nMembers));

    Report report(flags.Get("out", ""));
    int nHostStatus = 0;
    bool fHostEnded = false;
    // Collects the child's status without blocking. The status can be collected once, so the
    // outcome is remembered in fHostEnded and later calls do not ask again.
    auto hostAlive = [&] {
        if (!fHostEnded && waitpid(pidHost, &nHostStatus, WNOHANG) == pidHost) fHostEnded = true;
        return !fHostEnded;
    };
    // Kills the child so that it does not stay behind waiting or ticking, and returns the value
    // main is to end with.
    auto fail = [&](const std::string& strWhy) {
        report.Printf("**bench_load failed**: %s", strWhy.c_str());
        kill(pidHost, SIGKILL);
        return 1;
    };

    vorbel::test::LocalServer server;
    AddBotAccount(server);
    if (!server.Start()) return fail("the local server did not start");
    const devserver::RateProfile profile = devserver::RateProfile::Default();
    const devserver::RateClass& rc = *profile.Find(kMessageClass);
    std::vector<std::pair<std::string, std::string>> vContacts;
    // The members sign on before the port is published below, so that they are all up by the time
    // the bot logs in.
    auto vUsers = SignOnMembers(server, nMembers, &vContacts);
    std::vector<std::string> vNicks;
    for (auto& c : vContacts) vNicks.push_back(c.second);
    // This store lets the waiting child go on and start the bot.
    sh.nPort = server.LoginPort();
    while (sh.nState.load() == 0 && hostAlive()) usleep(20000);
    if (sh.nState.load() != 1) return fail(std::string("the host's process: ") + sh.szError);

    // The rate the chat can carry: every line goes to every other member, a member's waiting
    // lines are joined into one packet up to the join limit, and packets leave at the allowance.
    std::size_t nNickMax = 0;
    for (auto& strNick : vNicks) nNickMax = std::max(nNickMax, strNick.size());
    // The 11 is the length of "[hh:mm:ss] " and the 2 that of ": " after the nickname. With both
    // shown, a three-letter nickname and a 16-byte text, a line is 11 + 5 + 16 = 32 bytes. The
    // longest nickname is used so that the estimate does not promise too much.
    std::size_t nRelayed = (sh.fShowTime ? 11 : 0) + (sh.fShowNick ? nNickMax + 2 : 0) + nTextBytes;
    // The first line takes nRelayed bytes and each further one two more for the CR LF. With
    // 32-byte lines and a limit of 100 that would be 1 + 68 / 34 = 3, and indeed 3 × 32 + 2 × 2 =
    // 100. A line longer than the limit still goes out alone, and the test also keeps the unsigned
    // subtraction from wrapping.
    std::size_t nPerPacket = nRelayed > kJoinLimit ? 1 : 1 + (kJoinLimit - nRelayed) / (nRelayed + 2);
    uint32_t dwThreshold = rc.clear + 50;
    // The threshold is a mean gap in milliseconds between packets, so this is packets per second;
    // a threshold of 2000 would give 0.5.
    double dAllowance = 1000.0 / dwThreshold;
    // Seconds the chat needs for one line. With 50 members, 0.5 packets per second and 7 lines to
    // a packet it would be 49 / (0.5 × 7) = 14 s, and the default margin would make the interval
    // 17.5 s. With a single member there is nobody to relay to, and 1 s stands in.
    double dCapacity = nMembers > 1 ? (nMembers - 1) / (dAllowance * nPerPacket) : 1;
    double dInterval = flags.Number("interval", dCapacity * dMargin);

    Ledger ledger(vUsers, vNicks);
    std::vector<Sample> vSamples;
    std::vector<std::pair<double, const char*>> vMarks;
    double dStart = NowMs();
    double dNextSample = dStart;
    int nSamplesMissed = 0;
    auto packets = [&] { return server.GetCounters(kBotUin).messagesIn; };
    HostSample lastHost;
    // Asks the host's process for its figures (it answers within a few tens of milliseconds).
    auto hostSample = [&] {
        int nRequest = sh.nSampleRequest.load() + 1;
        sh.nSampleRequest = nRequest;
        for (int i = 0; i < 200 && sh.nSampleDone.load() != nRequest && hostAlive(); ++i) usleep(5000);
        if (sh.nSampleDone.load() == nRequest)
            lastHost = sh.sample;
        else
            ++nSamplesMissed;
        return lastHost;
    };
    // Records one row of the time series when it is due, or at once with fForce. A forced sample
    // also moves the next due time on by one step.
    auto sample = [&](bool fForce) {
        if (!fForce && NowMs() < dNextSample) return;
        dNextSample += dSampleS * 1000.0;
        server.ClearReceived();  // the server's record of every frame; the fixture's memory
        HostSample host = hostSample();
        vSamples.push_back({(NowMs() - dStart) / 1000.0, sh.nPhase.load(), host, packets(), ledger.Count().nReceived});
        const Sample& s = vSamples.back();
        fprintf(stderr,
                "bench_load: %6.0f s %-5s resident %ld KiB, heap %ld KiB, queue %u, packets %llu, "
                "deliveries %llu of %llu, lines %d\n",
                s.dT, kPhaseNames[std::min(s.nPhase, kPhases - 1)], host.nRssKiB, host.nHeapKiB, host.nQueue,
                static_cast<unsigned long long>(s.nPackets), static_cast<unsigned long long>(s.nReceived),
                static_cast<unsigned long long>(ledger.Count().nExpected), ledger.Lines());
    };

    // Join: every member asks at once; the bot reads one frame every 750 ms and its welcomes
    // wait for the rate limit like everything else it sends.
    sample(true);
    int nSignedOn = 0;
    for (std::size_t i = 0; i < vUsers.size(); ++i)
        if (vUsers[i]) {
            ++nSignedOn;
            vUsers[i]->SendText(kBotUin, "/in " + vNicks[i]);
        }
    // Ends at the timeout, when the host's process ends, or as soon as every user who signed on
    // has been welcomed. Users who failed to sign on are not waited for.
    while (NowMs() < dStart + dJoinTimeout * 1000.0 && hostAlive()) {
        ledger.Poll();
        sample(false);
        int nWelcomed = 0;
        for (std::size_t i = 0; i < vUsers.size(); ++i) nWelcomed += vUsers[i] && ledger.WelcomedAt(i) >= 0;
        if (nWelcomed == nSignedOn) break;
        usleep(250000);
    }
    double dJoinEnd = NowMs();
    // Those without a welcome by now are left out: they write nothing, and no delivery to them is
    // expected. A line that reaches one of them counts as sent to an outsider.
    std::vector<int> vMembers;
    for (std::size_t i = 0; i < vUsers.size(); ++i)
        if (vUsers[i] && ledger.WelcomedAt(i) >= 0) vMembers.push_back(static_cast<int>(i));
    ledger.SetMembers(vMembers);
    // Taken off the server's total later, so that the welcomes do not enter the chat's packet
    // rate.
    uint64_t nPacketsBeforeChat = packets();

    // Chat: one line every dInterval, each by the next writer in a fixed scattered order (so
    // that neighbours in the roster do not follow each other).
    sh.nPhase = kChat;
    double dChatStart = NowMs();
    vMarks.push_back({(dChatStart - dStart) / 1000.0, "chat"});
    // Starts the sampling grid afresh at the phase's beginning; the forced sample right after it
    // takes the first step.
    dNextSample = dChatStart;
    sample(true);
    std::vector<int> vOrder = vMembers;
    // Swapping keeps every member in the list exactly once. With 50 members, position 0 swaps with
    // 7, 1 with 24, 2 with 41 and 3 with 58 mod 50 = 8.
    for (std::size_t i = 0; i + 1 < vOrder.size(); ++i) std::swap(vOrder[i], vOrder[(i * 17 + 7) % vOrder.size()]);
    double dNextLine = dChatStart;
    while (NowMs() < dChatStart + dDuration * 1000.0 && hostAlive()) {
        if (!vOrder.empty() && NowMs() >= dNextLine) {
            // The next id is the number of lines so far, and it also picks the writer, so the
            // members take turns through vOrder.
            int nId = ledger.Lines();
            int nSender = vOrder[nId % vOrder.size()];
            // Entered before it is sent, so that a fast relay finds its line in the ledger.
            ledger.AddLine(nSender, NowMs());
            vUsers[nSender]->SendText(kBotUin, Text(nId, nTextBytes));
            // Counts from the planned time, so the 100 ms steps of this loop do not lower the
            // average rate.
            dNextLine += dInterval * 1000.0;
        }
        ledger.Poll();
        sample(false);
        usleep(100000);
    }

    // Drain: until every line has reached every member it must reach and the queue is empty.
    sh.nPhase = kDrain;
    double dChatEnd = NowMs();
    vMarks.push_back({(dChatEnd - dStart) / 1000.0, "drain"});
    sample(true);
    while (NowMs() < dChatEnd + dDrainMax * 1000.0 && hostAlive()) {
        ledger.Poll();
        sample(false);
        // The queue is asked for just when nothing is missing, which saves a round trip to the
        // host on the other passes. Both tests are needed: the queue can still hold messages that
        // are not relayed lines.
        if (ledger.Missing() == 0 && hostSample().nQueue == 0) break;
        usleep(500000);
    }
    double dDrainEnd = NowMs();
    ledger.Poll();
    // Refreshes lastHost, from which the queue at the drain's end is read below.
    sample(true);
    uint32_t nQueueAtDrainEnd = lastHost.nQueue;

    // Idle: nothing offered, the members still signed on; the host's process measures itself.
    // Nothing is asked of it meanwhile (its sampler thread has ended).
    bool fIdleDone = false;
    uint64_t nIdleMessages = 0, nIdlePackets = 0;
    if (dIdleS > 0 && hostAlive()) {
        auto messages = [&] {
            uint64_t n = 0;
            for (auto& lpUser : vUsers)
                if (lpUser) n += lpUser->MessageCount();
            return n;
        };
        // Both counts are taken before the phase changes, so that the differences cover the whole
        // window.
        uint64_t nMessages0 = messages(), nPackets0 = packets();
        // This ends the host's sampler thread, and so nothing in this block calls sample or
        // hostSample.
        sh.nPhase = kIdle;
        vMarks.push_back({(NowMs() - dStart) / 1000.0, "idle"});
        double dIdleStart = NowMs();
        fprintf(stderr, "bench_load: idle window of %.0f s\n", dIdleS);
        // Allows the host 120 s beyond the window before giving up on it.
        while (NowMs() < dIdleStart + (dIdleS + 120) * 1000.0 && hostAlive() && sh.nIdleDone.load() == 0)
            usleep(200000);
        fIdleDone = sh.nIdleDone.load() == 1;
        nIdleMessages = messages() - nMessages0;
        nIdlePackets = packets() - nPackets0;
    }
    // Ends the host's tick loop. It then writes its results, for which the next loop allows 30 s,
    // and the one after gives the process 5 s more to end.
    sh.nPhase = kDone;
    for (int i = 0; i < 3000 && sh.nState.load() == 1 && hostAlive(); ++i) usleep(10000);
    bool fHostResults = sh.nState.load() == 2;
    for (int i = 0; i < 500 && hostAlive(); ++i) usleep(10000);
    std::string strHostEnd = "still running";
    if (fHostEnded)
        strHostEnd = WIFEXITED(nHostStatus) ? "exit " + std::to_string(WEXITSTATUS(nHostStatus))
                                            : "killed by signal " + std::to_string(WTERMSIG(nHostStatus));
    // Needs both the written results and a normal exit with 0; a process that wrote its results
    // but was then killed by a signal does not pass.
    bool fHostClean = fHostResults && fHostEnded && WIFEXITED(nHostStatus) && WEXITSTATUS(nHostStatus) == 0;

    // ---- the report ----
    Ledger::Totals totals = ledger.Count();
    Distribution latency = ledger.Latencies();
    devserver::Counters counters = server.GetCounters(kBotUin);
    int nLines = ledger.Lines();
    double dChatS = (dChatEnd - dChatStart) / 1000.0;
    double dDrainS = (dDrainEnd - dChatEnd) / 1000.0;
    // Covers chat and drain together, since lines written near the end of the chat go out during
    // the drain.
    uint64_t nPacketsRun = counters.messagesIn - nPacketsBeforeChat;
    double dPacketRate = nPacketsRun / std::max(1.0, (dDrainEnd - dChatStart) / 1000.0);
    bool fDrained = totals.nMissing == 0;

    report.Line("## Load: members chatting against the rate limit");
    report.Line("");
    report.Printf("Run: %d members signed on as scripted users, known to the bot's roster but outside the chat; "
                  "the bot in its default regime (fMidSpeed) against the local server enforcing its default "
                  "profile (message sends: window %u, clear %u, alert %u, limit %u, disconnect %u, max %u). "
                  "The bot runs in a process of its own (the host stand-in, its main thread ticking every "
                  "millisecond), the server and the members in another. Every member sends \"/in NICK\" at once; "
                  "when all are welcomed, the chat phase of %.0f s begins, then the drain (at most %.0f s) until "
                  "every line has reached every member it must reach and the queue is empty. The chat's user "
                  "limit is raised from %d to %d for the run.",
                  nMembers, rc.window, rc.clear, rc.alert, rc.limit, rc.disconnect, rc.max, dDuration, dDrainMax,
                  sh.nOldUserLimit, sh.nUserLimit);
    report.Line("");
    report.Printf("The rate the chat can carry: a relayed line is %zu bytes (time %s, nickname of up to %zu "
                  "characters %s, a %zu-byte text), so at most %zu lines join into one packet (%zu-byte join "
                  "limit); the allowance at clear + 50 = %u is 1000/%u = %.4f packets/s; each line must reach "
                  "%d members, so the chat carries at most one line every %d × %u / (1000 × %zu) = %.1f s. "
                  "Offered: one line every %.1f s (%.2f × that), %d lines in all, each by the next member in a "
                  "fixed scattered order.",
                  nRelayed, sh.fShowTime ? "11" : "off", nNickMax, sh.fShowNick ? "+ 2" : "off", nTextBytes, nPerPacket,
                  kJoinLimit, dwThreshold, dwThreshold, dAllowance, nMembers - 1, nMembers - 1, dwThreshold, nPerPacket,
                  dCapacity, dInterval, dInterval / dCapacity, nLines);
    report.Line("");
    report.Line("| figure | value | bar |");
    report.Line("|---|---|---|");
    report.Printf("| the host's process: end / results | %s / %s | exit 0, results: %s |", strHostEnd.c_str(),
                  fHostResults ? "written" : "missing", Verdict(fHostClean));
    report.Printf("| join phase: members welcomed / time | %zu of %d / %.0f s | all: %s |", vMembers.size(), nMembers,
                  (dJoinEnd - dStart) / 1000.0, Verdict(static_cast<int>(vMembers.size()) == nMembers));
    report.Printf("| lines written / deliveries they need (each to every other member) | %d / %llu | — |", nLines,
                  static_cast<unsigned long long>(totals.nExpected));
    // A run in which no line was written misses nothing either, so the bar also asks for at least
    // one expected delivery.
    report.Printf("| deliveries received | %llu of %llu | all: %s |", static_cast<unsigned long long>(totals.nReceived),
                  static_cast<unsigned long long>(totals.nExpected), Verdict(fDrained && totals.nExpected > 0));
    report.Printf(
        "| missing / duplicated / back to the writer / to a non-member / wrong nickname / unknown line | "
        "%llu / %llu / %llu / %llu / %llu / %llu | all 0: %s |",
        static_cast<unsigned long long>(totals.nMissing), static_cast<unsigned long long>(totals.nDuplicates),
        static_cast<unsigned long long>(totals.nToWriter), static_cast<unsigned long long>(totals.nToOutsider),
        static_cast<unsigned long long>(totals.nWrongNick), static_cast<unsigned long long>(totals.nUnknownLine),
        Verdict(totals.nMissing + totals.nDuplicates + totals.nToWriter + totals.nToOutsider + totals.nWrongNick +
                    totals.nUnknownLine ==
                0));
    report.Printf("| drain after the chat phase: time / queue at its end | %.0f s / %u packets | within %.0f s, "
                  "queue empty: %s |",
                  dDrainS, nQueueAtDrainEnd, dDrainMax, Verdict(fDrained && nQueueAtDrainEnd == 0));
    report.Printf("| time from a line's writing to its receipt: median / p99 / max | %.0f / %.0f / %.0f s | — |",
                  latency.Pct(50), latency.Pct(99), latency.Max());
    report.Printf("| carried: packets at the server (chat + drain) / rate / lines per packet | %llu / %.4f "
                  "packets/s (%.2f of the allowance) / %.2f | — |",
                  static_cast<unsigned long long>(nPacketsRun), dPacketRate, dPacketRate / dAllowance,
                  totals.nPackets ? static_cast<double>(totals.nLinesInPackets) / totals.nPackets : 0.0);
    report.Printf("| carried: lines per minute / deliveries per second (chat + drain) | %.2f / %.3f | — |",
                  nLines / std::max(1.0, dChatS) * 60.0,
                  totals.nReceived / std::max(1.0, (dDrainEnd - dChatStart) / 1000.0));
    report.Printf("| other messages from the bot (besides welcomes and relayed lines) | %llu | — |",
                  static_cast<unsigned long long>(totals.nOther));
    report.Printf("| server: warnings / drops / sign-offs for the bot's rate | %llu / %llu / %llu | sign-offs 0: "
                  "%s |",
                  static_cast<unsigned long long>(counters.rateWarnings),
                  static_cast<unsigned long long>(counters.rateDrops),
                  static_cast<unsigned long long>(counters.rateDisconnects), Verdict(counters.rateDisconnects == 0));
    report.Printf("| the bot's sessions (logins) / \"Connection is unavailable\" on its console | %llu / %d | 1 / 0: "
                  "%s |",
                  static_cast<unsigned long long>(counters.logins), sh.nUnavailable,
                  Verdict(counters.logins == 1 && sh.nUnavailable == 0));

    // Memory from the chat's first minute on (the first minute still fills what the lines'
    // packets and the members' entries in the queue first need) to the end of the drain.
    const Sample* lpFrom = nullptr;
    const Sample* lpLast = vSamples.empty() ? nullptr : &vSamples.back();
    long nRssMax = 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int n = 0;
    for (const Sample& s : vSamples) {
        // Above the filter on purpose: the highest value covers the whole run, the join phase
        // included.
        nRssMax = std::max(nRssMax, s.host.nRssKiB);
        // Samples of the join phase and of the chat's first 60 s enter neither the growth nor the
        // trend.
        if (s.nPhase == kJoin || s.dT * 1000.0 < dChatStart - dStart + 60000.0) continue;
        if (lpFrom == nullptr) lpFrom = &s;
        sx += s.dT, sy += s.host.nRssKiB, sxx += s.dT * s.dT, sxy += s.dT * s.host.nRssKiB, ++n;
    }
    // The slope of a least-squares line, times 60 to make it per minute. Samples of 1000, 1010 and
    // 1020 KiB at 60, 120 and 180 s give 3600 / 21600 × 60 = 10 KiB per minute. With fewer than
    // two samples, or all at one time, the divisor would be 0 and the trend is given as 0.
    double dSlope = n > 1 && n * sxx - sx * sx > 0 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) * 60.0 : 0;
    // If no sample was taken a minute or more into the chat, as in a very short run, these rows
    // are left out.
    if (lpFrom != nullptr && lpLast != nullptr) {
        const HostSample& a = lpFrom->host;
        const HostSample& b = lpLast->host;
        report.Printf("| the host's resident memory: a minute into the chat / at the end of the drain / highest of "
                      "the run | %ld / %ld / %ld KiB (growth %+ld KiB, trend %+.1f KiB per minute) | — |",
                      a.nRssKiB, b.nRssKiB, nRssMax, b.nRssKiB - a.nRssKiB, dSlope);
        report.Printf("| the host's heap in use (every arena): a minute into the chat / at the end of the drain | "
                      "%ld / %ld KiB (growth %+ld KiB) | — |",
                      a.nHeapKiB, b.nHeapKiB, b.nHeapKiB - a.nHeapKiB);
        report.Printf("| the host's threads / descriptors: a minute into the chat / at the end of the drain | "
                      "%d / %d → %d / %d | no growth: %s |",
                      a.nThreads, a.nFds, b.nThreads, b.nFds, Verdict(b.nThreads <= a.nThreads && b.nFds <= a.nFds));
    }
    if (nSamplesMissed > 0) report.Printf("| samples the host's process did not answer | %d | — |", nSamplesMissed);
    report.Line("");

    if (dIdleS > 0) {
        const IdleFigures& idle = sh.idle;
        report.Line("### Idle after the load");
        report.Line("");
        report.Printf("Right after the drain (queue empty, every delivery counted): %.0f s with nothing offered, the "
                      "members still signed on and in the chat, the bot in the working state, the host's main "
                      "thread ticking every 5 ms. Measured in the host's process as bench_idle measures it: CPU "
                      "from getrusage (every thread, ended ones included) less the host's main thread, in %% of "
                      "one core over the window; resident memory sampled every 10 s and at the window's end.",
                      dIdleS);
        report.Line("");
        // Without the host's signal the figures in the mapping may be incomplete, so none of them
        // is printed.
        if (!fIdleDone) {
            report.Line("**The idle window did not complete** (the host's process ended or did not answer).");
        } else {
            std::string strRss;
            for (int i = 0; i < idle.nRss; ++i) strRss += (i ? ", " : "") + std::to_string(idle.aRssKiB[i]);
            // The last sample less the first. A fall gives a negative number, which passes the
            // bar.
            long nGrowth = idle.nRss > 0 ? idle.aRssKiB[idle.nRss - 1] - idle.aRssKiB[0] : 0;
            report.Line("| figure | value | bar |");
            report.Line("|---|---|---|");
            report.Printf("| CPU of the bot's threads (process less main thread) | %.3f %% of one core over %.0f s | "
                          "≤ 0.2 %%: %s |",
                          idle.dBotPct, idle.dWallS, Verdict(idle.dBotPct <= 0.2));
            report.Printf("| CPU of the host's main thread (5 ms ticks, stand-in and tick timing included) | "
                          "%.3f %% | — |",
                          idle.dMainPct);
            report.Printf("| CPU of the whole process | %.3f %% | — |", idle.dProcessPct);
            report.Printf("| resident memory over the window (KiB) | %s | — |", strRss.c_str());
            report.Printf("| resident memory growth over the window | %ld KiB | 0: %s |", nGrowth,
                          Verdict(nGrowth <= 0));
            report.Printf("| heap in use (every arena): start / end of the window | %ld / %ld KiB | — |",
                          idle.nHeapStartKiB, idle.nHeapEndKiB);
            report.Printf("| threads / descriptors at the window's end | %d / %d | — |", idle.nThreads, idle.nFds);
            report.Printf("| during the window: messages the members received / message packets at the server / "
                          "queue at its end | %llu / %llu / %u | — |",
                          static_cast<unsigned long long>(nIdleMessages), static_cast<unsigned long long>(nIdlePackets),
                          idle.nQueueEnd);
        }
        report.Line("");
    }

    // The tick tables are complete just when the host reached state 2; otherwise the whole section
    // is dropped.
    if (fHostResults) {
        report.Printf(
            "The host's main thread ticked every millisecond (absolute deadlines) through every "
            "phase (every 5 ms in the idle window); each ProcessTick was timed alone with the cycle clock (%.2f GHz; its own cost, "
            "%.1f ns, taken off). A tick \"delivers\" when it handed a chat line to the script "
            "(OnICQMessage); calls over 100 µs are split by what the thread did during them (getrusage "
            "of the thread before and after): it waited (a voluntary context switch: a lock or a system "
            "call that sleeps), it was preempted (an involuntary one), or neither (it ran, page faults "
            "included, or the machine under it stalled). The last column times an empty region right "
            "after each tick the same way: the machine's own stalls at this pace.",
            sh.dGHz, sh.dOverheadNs);
        report.Line("");
        report.Line("| phase | ticks with nothing pending | median | p99 | p99.9 | max | calls > 100 µs: waited / "
                    "preempted / neither | ticks delivering: count, median / max | empty region: p99.9 / max / "
                    "> 100 µs |");
        report.Line("|---|---|---|---|---|---|---|---|---|");
        int nWaited = 0;
        for (int p = 0; p < kPhases; ++p) {
            const PhaseTicks& t = sh.aTicks[p];
            // Summed over all phases, since the last bar below asks that no tick of the whole run
            // waited.
            nWaited += t.nWaited;
            report.Printf("| %s | %llu | %.0f ns | %.0f ns | %.0f ns | %.1f µs | %d / %d / %d | %llu, %.1f / %.1f µs | "
                          "%.0f ns / %.1f µs / %llu |",
                          kPhaseNames[p], static_cast<unsigned long long>(t.nIdle), t.dMedian, t.dP99, t.dP999,
                          t.dMax / 1000, t.nWaited, t.nPreempted, t.nNeither,
                          static_cast<unsigned long long>(t.nDelivering), t.dDeliveringMedian / 1000,
                          t.dDeliveringMax / 1000, t.dEmptyP999, t.dEmptyMax / 1000,
                          static_cast<unsigned long long>(t.nEmptyLong));
        }
        report.Line("");
        const PhaseTicks& chat = sh.aTicks[kChat];
        report.Printf("- Chat phase, ticks with nothing pending: median ≤ 50 ns %s, p99.9 ≤ 2 µs %s, max ≤ 100 µs "
                      "%s; no tick of any phase waited: %s.",
                      Verdict(chat.dMedian <= 50), Verdict(chat.dP999 <= 2000), Verdict(chat.dMax <= kLongTickNs),
                      Verdict(nWaited == 0));
        std::string strLongest;
        for (int i = 0; i < sh.nLongest; ++i) {
            const LongTick& t = sh.aLongest[i];
            char sz[200];
            snprintf(sz, sizeof sz, "%s%.0f µs (%s%s; %ld voluntary, %ld involuntary switches, %ld page faults)",
                     i ? "; " : "", t.dNs / 1000, kPhaseNames[t.nPhase], t.fDelivering ? ", delivering" : "",
                     t.nVoluntary, t.nInvoluntary, t.nFaults);
            strLongest += sz;
        }
        if (!strLongest.empty()) report.Printf("- The longest calls: %s.", strLongest.c_str());
        report.Line("");
    }

    report.Printf("The host's process (the stand-in and the bot; the server and the members run in the other), "
                  "every %.0f s (the table every %.0f s and at each phase's start; every sample in the plot):",
                  dSampleS, dSampleS * 3);
    report.Line("");
    report.Line(
        "| s | phase | resident KiB | heap in use KiB | threads | descriptors | queue (packets) | packets at the "
        "server | deliveries received |");
    report.Line("|---|---|---|---|---|---|---|---|---|");
    for (std::size_t i = 0; i < vSamples.size(); ++i) {
        const Sample& s = vSamples[i];
        // A row whose phase differs from the one before it. Such rows, every third sample and the
        // last one make up the table, so a phase change shows even when it falls between the
        // thirds.
        bool fPhaseStart = i > 0 && vSamples[i - 1].nPhase != s.nPhase;
        if (i % 3 != 0 && i + 1 != vSamples.size() && !fPhaseStart) continue;
        report.Printf("| %.0f | %s | %ld | %ld | %d | %d | %u | %llu | %llu |", s.dT,
                      kPhaseNames[std::min(s.nPhase, kPhases - 1)], s.host.nRssKiB, s.host.nHeapKiB, s.host.nThreads,
                      s.host.nFds, s.host.nQueue, static_cast<unsigned long long>(s.nPackets),
                      static_cast<unsigned long long>(s.nReceived));
    }
    report.Line("");
    if (!strSvg.empty()) {
        WriteSvg(strSvg, vSamples, vMarks);
        // The link holds the file name alone, so the report and the plot belong in the same
        // directory. Without a slash find_last_of returns npos, adding 1 wraps it to 0, and the
        // whole name is used.
        std::string strName = strSvg.substr(strSvg.find_last_of('/') + 1);
        report.Printf("Plot: [%s](%s) — the host's resident memory and heap in use, and the outgoing queue, over "
                      "the run.",
                      strName.c_str(), strName.c_str());
        report.Line("");
    }
    if (!totals.vMissingLines.empty()) {
        std::string s;
        // Lists the ids of the first twenty lines at most; the ellipsis below shows that there
        // were more.
        for (std::size_t i = 0; i < totals.vMissingLines.size() && i < 20; ++i)
            s += (i ? ", " : "") + std::to_string(totals.vMissingLines[i]);
        report.Printf("Lines not received by every member they must reach: %s%s.", s.c_str(),
                      totals.vMissingLines.size() > 20 ? " …" : "");
        report.Line("");
    }
    // Reached with a host that did not end in the time given above; it must not outlive the
    // benchmark.
    if (!fHostEnded) kill(pidHost, SIGKILL);
    fflush(nullptr);
    // Ends without running destructors for the server and the members, hence the flush before it.
    // The status is 0 whatever the verdicts say: a missed bar shows in the report, while 1 is left
    // for a run that could not be set up.
    _exit(0);
}
