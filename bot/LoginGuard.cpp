// The bounded table of strangers' wrong /login passwords: a least-recently-used list with
// an index by UIN. Counting, locking and eviction happen here; the interpreter decides
// when to ask.
#include "bot/LoginGuard.h"

LoginGuard lgStrangers;

LoginGuard::LoginGuard(std::size_t nSlots) : nCapacity(nSlots ? nSlots : 1) {}

bool LoginGuard::IsLocked(std::string_view uin) const {
    auto it = mapByUIN.find(uin);
    return it != mapByUIN.end() && it->second->fLocked;
}

bool LoginGuard::CountFailure(std::string_view uin, unsigned nLimit) {
    auto it = mapByUIN.find(uin);
    if (it != mapByUIN.end()) {
        lstEntries.splice(lstEntries.begin(), lstEntries, it->second);
    } else {
        if (lstEntries.size() >= nCapacity) {
            mapByUIN.erase(std::string_view(lstEntries.back().strUIN));
            lstEntries.pop_back();
        }
        lstEntries.push_front(Entry{std::string(uin), 0, false});
        // The key views the entry's own string, which stays put while the entry lives.
        mapByUIN.emplace(std::string_view(lstEntries.front().strUIN), lstEntries.begin());
    }
    Entry& entry = lstEntries.front();
    if (entry.fLocked) return false;
    ++entry.nFailures;
    entry.fLocked = entry.nFailures >= nLimit;
    return entry.fLocked;
}

void LoginGuard::Forget(std::string_view uin) {
    auto it = mapByUIN.find(uin);
    if (it == mapByUIN.end()) return;
    EntryList::iterator entry = it->second;
    mapByUIN.erase(it);
    lstEntries.erase(entry);
}

void LoginGuard::Clear() {
    mapByUIN.clear();
    lstEntries.clear();
}
