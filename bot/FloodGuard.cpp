// The per-sender flood limit, counted in fixed intervals that start with a sender's first line.
#include "bot/FloodGuard.h"

#include <chrono>

#include "bot/Contacts.h"
#include "oscar/SendMessage.h"
#include "runtime/String.h"
#include "settings/Console.h"
#include "settings/Settings.h"

// Decides for one chat line at a time whether it may be relayed. FloodAllows lets a null sender
// and administrators through, then asks the shared table in fgFlood, which keeps one window per
// UIN under its own lock. The notice and the console line go out after Count has returned, so
// neither runs under that lock.
FloodGuard fgFlood;

// With 3 lines in 10 s, lines at 0, 1 and 2 s pass, one at 3 s gives kFirstDrop, later ones kDrop,
// and a line at 10 s opens a new window.
FloodGuard::Verdict FloodGuard::Count(const std::string& strUIN, unsigned long long nNowMs,
                                      unsigned nLines, unsigned nSeconds) {
    std::lock_guard<std::mutex> guard(mtx);
    // Widened before the multiplication, so a large nSeconds does not wrap.
    unsigned long long nIntervalMs = static_cast<unsigned long long>(nSeconds) * 1000ull;
    auto it = mapWindows.find(strUIN);
    if (it == mapWindows.end() || nNowMs - it->second.nStartMs >= nIntervalMs) {
        // A known sender's expired window is overwritten in place, so only a new UIN needs room.
        if (it == mapWindows.end() && mapWindows.size() >= kFloodTableSize)
            Sweep(nNowMs, nIntervalMs);
        // A table still full holds only senders of the current interval: the new one is not
        // counted rather than an old one forgotten (which would let the flood on).
        if (it == mapWindows.end() && mapWindows.size() >= kFloodTableSize) return Verdict::kPass;
        mapWindows[strUIN] = Window{nNowMs, 1, false};
        return Verdict::kPass;
    }
    Window& window = it->second;
    // The count stops at the limit; dropped lines do not extend the window.
    if (window.nLines < nLines) {
        ++window.nLines;
        return Verdict::kPass;
    }
    ++nDropped;
    if (window.fSaid) return Verdict::kDrop;
    window.fSaid = true;
    return Verdict::kFirstDrop;
}

// The caller holds mtx, which is not recursive.
void FloodGuard::Sweep(unsigned long long nNowMs, unsigned long long nIntervalMs) {
    for (auto it = mapWindows.begin(); it != mapWindows.end();)
        it = nNowMs - it->second.nStartMs >= nIntervalMs ? mapWindows.erase(it) : std::next(it);
}

unsigned long FloodGuard::Dropped() const {
    std::lock_guard<std::mutex> guard(mtx);
    return nDropped;
}

std::size_t FloodGuard::Size() const {
    std::lock_guard<std::mutex> guard(mtx);
    return mapWindows.size();
}

void FloodGuard::Clear() {
    std::lock_guard<std::mutex> guard(mtx);
    mapWindows.clear();
    nDropped = 0;
}

bool FloodAllows(const char* szUIN) {
    if (szUIN == nullptr) return true;
    // Checked before Count, so administrators take up no table entry.
    if (lpclList != nullptr && lpclList->IsAdminByUIN(szUIN)) return true;
    unsigned long long nNowMs = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count());
    // Read once, so the notice names the interval that was applied.
    unsigned nSeconds = FloodSeconds();
    FloodGuard::Verdict verdict = fgFlood.Count(szUIN, nNowMs, FloodLines(), nSeconds);
    if (verdict == FloodGuard::Verdict::kPass) return true;
    if (verdict == FloodGuard::Verdict::kFirstDrop) {
        String strNotice;
        strNotice.sprintf(kFloodNotice, nSeconds);
        // A writable copy, since szUIN is const.
        std::string strTo = szUIN;
        char szEmpty[] = "";
        SendMessageICQ(szEmpty, &strTo[0], strNotice, static_cast<void*>(nullptr), true, true);
        String strName = lpclList != nullptr ? lpclList->GetContactName(szUIN) : String();
        String strLine;
        strLine.sprintf("Flood from %s (%s): more than %u lines in %u s, the rest is dropped",
                        strName.c_str(), szUIN, FloodLines(), nSeconds);
        OutToConsole(strLine, fSysHist);
    }
    return false;
}
