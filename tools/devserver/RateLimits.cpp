// Rate profiles (built-in and from files) and the per-session level enforcement of the
// local OSCAR server.
#include "tools/devserver/RateLimits.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace devserver {

namespace {

using Pairs = std::vector<std::pair<uint16_t, uint16_t>>;

// Everything the client of this project and common clients send that is not a message.
const Pairs kGeneralSnacs = {{0x0001, 0x0002}, {0x0001, 0x0006}, {0x0001, 0x0008}, {0x0001, 0x000E},
                             {0x0001, 0x0011}, {0x0001, 0x0017}, {0x0001, 0x001E}, {0x0002, 0x0002},
                             {0x0002, 0x0004}, {0x0003, 0x0002}, {0x0003, 0x0004}, {0x0003, 0x0005},
                             {0x0004, 0x0002}, {0x0004, 0x0004}, {0x0009, 0x0002}, {0x0013, 0x0002},
                             {0x0013, 0x0004}, {0x0013, 0x0005}, {0x0013, 0x0007}, {0x0013, 0x0008},
                             {0x0013, 0x0009}, {0x0013, 0x000A}, {0x0013, 0x0011}, {0x0013, 0x0012},
                             {0x0013, 0x0018}, {0x0013, 0x001A}, {0x0015, 0x0002}};
const Pairs kInfoSnacs = {{0x0002, 0x0005}, {0x0002, 0x0015}};
// Kept apart from the general list so that WithoutClass3 can move message sends into class 1.
const Pairs kMessageSnacs = {{0x0004, 0x0006}};
const Pairs kWarnSnacs = {{0x0004, 0x0008}};
const Pairs kTypingSnacs = {{0x0004, 0x0014}};

// The parameters follow the column order of a "class" line in a profile file, so Parse can pass
// its seven numbers straight through.
RateClass Make(uint16_t id, uint32_t w, uint32_t clear, uint32_t alert, uint32_t limit,
               uint32_t disc, uint32_t max, const Pairs& members) {
    RateClass c;
    c.id = id;
    c.window = w;
    c.clear = clear;
    c.alert = alert;
    c.limit = limit;
    c.disconnect = disc;
    c.max = max;
    c.members = members;
    return c;
}

// Base 0 lets the prefix choose the base: "0x10" is 16, "16" is 16, and a leading zero means
// octal, so "010" is 8. Empty text, trailing characters and values above 32 bits are refused, and
// out is then left unchanged.
bool ParseNumber(const std::string& s, uint32_t& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 0);
    if (*end != '\0' || v > 0xFFFFFFFFul) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

// The first class that lists the pair wins, so a pair listed in two classes counts against the
// earlier one.
uint16_t RateProfile::ClassOf(uint16_t family, uint16_t subtype) const {
    for (const RateClass& c : classes)
        for (const auto& m : c.members)
            if (m.first == family && m.second == subtype) return c.id;
    return 0;
}

// The pointer refers into classes, so adding or removing a class can invalidate it. Null means the
// id is not present.
const RateClass* RateProfile::Find(uint16_t id) const {
    for (const RateClass& c : classes)
        if (c.id == id) return &c;
    return nullptr;
}

// In each class the levels fall from max through clear, alert and limit to disconnect, the order
// in which RateState::OnSnac expects to cross them.
RateProfile RateProfile::Default() {
    RateProfile p;
    p.name = "default";
    p.classes = {Make(1, 80, 2500, 2000, 1500, 800, 6000, kGeneralSnacs),
                 Make(2, 80, 3000, 2000, 1500, 1000, 6000, kInfoSnacs),
                 Make(3, 20, 5100, 5000, 4000, 3000, 6000, kMessageSnacs),
                 Make(4, 20, 5500, 5300, 4200, 3000, 8000, kWarnSnacs),
                 Make(5, 10, 5500, 5300, 4200, 3000, 8000, kTypingSnacs)};
    return p;
}

RateProfile RateProfile::WithoutClass3() {
    RateProfile p = Default();
    p.name = "no-class3";
    std::vector<RateClass> kept;
    for (RateClass& c : p.classes) {
        if (c.id == 3) continue;
        if (c.id == 1)
            c.members.insert(c.members.end(), kMessageSnacs.begin(), kMessageSnacs.end());
        // Pushes a copy, so class 1 must have received the message pair before this line.
        kept.push_back(c);
    }
    p.classes = kept;
    return p;
}

// The built-in names are tested first, so a file called "default" is reached only through a longer
// path such as "./default". On failure out keeps its old value and error says why.
bool RateProfile::Load(const std::string& nameOrPath, RateProfile& out, std::string& error) {
    if (nameOrPath == "default") {
        out = Default();
        return true;
    }
    if (nameOrPath == "no-class3") {
        out = WithoutClass3();
        return true;
    }
    std::ifstream in(nameOrPath);
    if (!in) {
        error = "no built-in profile and no readable file named " + nameOrPath;
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!Parse(ss.str(), out, error)) {
        error = nameOrPath + ": " + error;
        return false;
    }
    // Replaces the generic name set by Parse, so the log shows which file is in use.
    out.name = nameOrPath;
    return true;
}

// Fills a local profile and assigns it to out only at the end, so a mistake in a late line leaves
// the caller's profile as it was.
bool RateProfile::Parse(const std::string& text, RateProfile& out, std::string& error) {
    RateProfile p;
    p.name = "custom";
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind.empty() || kind[0] == '#') continue;
        std::string where = "line " + std::to_string(lineNo) + ": ";
        if (kind == "class") {
            uint32_t v[7];
            std::string w;
            for (uint32_t& x : v) {
                words >> w;
                if (words.fail() || !ParseNumber(w, x)) {
                    error = where + "expected class ID WINDOW CLEAR ALERT LIMIT DISCONNECT MAX";
                    return false;
                }
            }
            // Id 0 is reserved because ClassOf returns it for "no class". The range test comes
            // before the casts, otherwise 65537 would be cut to 1. The window is a divisor in
            // NextLevel and so must not be 0.
            if (v[0] == 0 || v[0] > 0xFFFF || v[1] == 0 || p.Find(static_cast<uint16_t>(v[0]))) {
                error = where + "class id must be 1..65535 and new, window above 0";
                return false;
            }
            p.classes.push_back(
                Make(static_cast<uint16_t>(v[0]), v[1], v[2], v[3], v[4], v[5], v[6], {}));
        } else if (kind == "member") {
            std::string idText, pair;
            uint32_t id = 0;
            words >> idText;
            // Points into p.classes and is used for this one line only, because a later "class"
            // line can move the vector's elements.
            RateClass* c = nullptr;
            if (ParseNumber(idText, id))
                for (RateClass& k : p.classes)
                    if (k.id == id) c = &k;
            if (!c) {
                error = where + "member names a class not defined above";
                return false;
            }
            while (words >> pair) {
                size_t slash = pair.find('/');
                uint32_t fam = 0, sub = 0;
                // Splits at the first slash, so "0x0004/0x0006" gives 4 and 6. A second slash ends
                // up in the subtype text, which ParseNumber then refuses.
                if (slash == std::string::npos || !ParseNumber(pair.substr(0, slash), fam) ||
                    !ParseNumber(pair.substr(slash + 1), sub) || fam > 0xFFFF || sub > 0xFFFF) {
                    error = where + "expected FAMILY/SUBTYPE, got " + pair;
                    return false;
                }
                c->members.emplace_back(static_cast<uint16_t>(fam), static_cast<uint16_t>(sub));
            }
        } else {
            error = where + "unknown keyword " + kind;
            return false;
        }
    }
    if (p.classes.empty()) {
        error = "no class defined";
        return false;
    }
    out = p;
    return true;
}

// A moving average of the gaps between SNACs: steady sending pulls the level towards the interval
// in milliseconds. Level 6000 with window 20 and a gap of 1000 gives (6000 * 19 + 1000) / 20 =
// 5750.
uint32_t NextLevel(uint32_t level, uint32_t window, uint64_t elapsedMs, uint32_t max) {
    uint64_t w = window ? window : 1;
    // A gap of more than 2^40 ms, about 35 years, fills the level without entering the sum below.
    if (elapsedMs > (uint64_t(1) << 40)) return max;
    uint64_t v = (uint64_t(level) * (w - 1) + elapsedMs) / w;
    return v > max ? max : static_cast<uint32_t>(v);
}

// Starts at max, which gives a new session room for a burst. In the default class 3, back-to-back
// SNACs give 5700, 5415, 5144 and 4886, so the fourth brings the warning (below 5000) and the
// eighth, at 3977, the limit.
void RateState::Reset(const RateClass& c, uint64_t nowMs) {
    level = c.max;
    lastMs = nowMs;
    alerted = false;
    limited = false;
}

RateEvent RateState::OnSnac(const RateClass& c, uint64_t nowMs) {
    // A clock that went backwards counts as no time passed; the unsigned subtraction would
    // otherwise wrap to a huge gap and refill the level.
    uint64_t elapsed = nowMs >= lastMs ? nowMs - lastMs : 0;
    level = NextLevel(level, c.window, elapsed, c.max);
    // Updated for dropped SNACs too, so a client that keeps sending while limited pushes its level
    // further down, towards the disconnect level tested next.
    lastMs = nowMs;
    if (level < c.disconnect) return RateEvent::kDisconnect;
    if (limited) {
        // The limit is lifted only above clear, not at the limit level itself. In the default
        // class 3 it starts below 4000 and ends above 5100, which keeps the state from flipping
        // with every SNAC.
        if (level <= c.clear) return RateEvent::kDropped;
        limited = false;
        alerted = false;
        return RateEvent::kCleared;
    }
    if (level < c.limit) {
        limited = true;
        alerted = true;
        return RateEvent::kLimited;
    }
    if (level < c.alert) {
        // One warning per spell: the flag stays set until the level is above clear, so SNACs
        // between alert and clear cause no further notice.
        if (alerted) return RateEvent::kNone;
        alerted = true;
        return RateEvent::kWarning;
    }
    if (alerted && level > c.clear) {
        alerted = false;
        return RateEvent::kCleared;
    }
    return RateEvent::kNone;
}

}  // namespace devserver
