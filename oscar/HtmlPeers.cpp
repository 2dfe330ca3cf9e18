// The set behind IsHtmlRecipient: a hash set for the look-up on every send and the order of
// insertion for the bound. Guarded by its own mutex, which is taken under no other lock's
// release order: callers may hold hSemSndMessage, the builder or the queue lock.
#include "oscar/HtmlPeers.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

namespace {

std::mutex mtxPeers;
std::unordered_set<std::string> usPeers;  // guarded by mtxPeers
std::deque<std::string> dqOrder;          // guarded by mtxPeers: usPeers in insertion order

}  // namespace

void NoteHtmlSender(std::string_view uin, bool fHtml) {
    std::lock_guard<std::mutex> guard(mtxPeers);
    std::string strUin(uin);
    bool fKnown = usPeers.count(strUin) != 0;
    if (fHtml && !fKnown) {
        if (usPeers.size() >= kMaxHtmlPeers) {
            usPeers.erase(dqOrder.front());
            dqOrder.pop_front();
        }
        usPeers.insert(strUin);
        dqOrder.push_back(strUin);
    } else if (!fHtml && fKnown) {
        usPeers.erase(strUin);
        dqOrder.erase(std::find(dqOrder.begin(), dqOrder.end(), strUin));
    }
}

bool IsHtmlRecipient(std::string_view uin) {
    std::lock_guard<std::mutex> guard(mtxPeers);
    return usPeers.count(std::string(uin)) != 0;
}

void ForgetHtmlSenders() {
    std::lock_guard<std::mutex> guard(mtxPeers);
    usPeers.clear();
    dqOrder.clear();
}
