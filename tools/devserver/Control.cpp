// The control command table of the local OSCAR server: each row names a command, its
// usage, its help line and its handler; Server::Control looks the first word up.
#include "tools/devserver/Control.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "tools/devserver/Charset.h"
#include "tools/devserver/Server.h"

namespace devserver {

namespace {

using Args = std::vector<std::string>;
using Handler = std::string (*)(Server&, const Args&);

// Reads a whole word as a number. Base 0 lets strtoull choose by prefix, so "10" gives 10, "0x10"
// gives 16 and "010" gives 8; "12x" fails because end stops at the x. A value too large for 64
// bits comes back as the maximum, so range checks are left to the callers.
bool Number(const std::string& s, uint64_t& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    out = std::strtoull(s.c_str(), &end, 0);
    return *end == '\0';
}

bool OnOff(const std::string& s, bool& out) {
    if (s == "on")
        out = true;
    else if (s == "off")
        out = false;
    else
        return false;
    return true;
}

// Joins the words from index from onwards with single spaces, so runs of blanks in the typed line
// are not kept. Empty when there are no such words.
std::string Rest(const Args& a, size_t from) {
    std::string out;
    for (size_t i = from; i < a.size(); ++i) out += (i > from ? " " : "") + a[i];
    return out;
}

std::string Done(bool ok, const std::string& what) { return ok ? "ok" : "error: " + what; }

std::string CountersLine(const std::string& uin, const Counters& c) {
    std::ostringstream o;
    o << (uin.empty() ? "(no uin)" : uin) << ": logins " << c.logins << ", login failures "
      << c.loginFailures << ", messages in " << c.messagesIn << ", delivered "
      << c.messagesDelivered << ", off-line errors " << c.offlineErrors << ", rate warnings "
      << c.rateWarnings << ", drops " << c.rateDrops << ", disconnects " << c.rateDisconnects;
    return o.str();
}

std::string CmdSessions(Server& s, const Args&) {
    std::string out;
    for (const std::string& u : s.OnlineUins()) out += (out.empty() ? "" : " ") + u;
    return out.empty() ? "no one on-line" : "on-line: " + out;
}

std::string CmdAccounts(Server& s, const Args&) {
    std::string out;
    for (const auto& kv : s.Accounts().All())
        out += kv.first + " " + Cp1251ToUtf8(kv.second.nick) +
               (kv.second.requiresAuth ? " (authorisation required)" : "") + ", " +
               std::to_string(kv.second.list.size()) + " list items\n";
    return out.empty() ? "no accounts" : out;
}

std::string CmdAdd(Server& s, const Args& a) {
    if (a.size() < 3 || !IsUin(a[1])) return "usage: add UIN PASSWORD NICK";
    Account acc;
    acc.uin = a[1];
    acc.password = a[2];
    // Without a fourth word the UIN serves as the nick; otherwise all the remaining words form it,
    // converted from the UTF-8 of the command line to CP1251.
    acc.nick = a.size() > 3 ? Utf8ToCp1251(Rest(a, 3)) : a[1];
    // Replacing an account keeps its list; the remaining fields, requiresAuth among them, come
    // from the new Account rather than from the old one.
    if (const Account* old = s.Accounts().Find(acc.uin)) acc.list = old->list;
    s.PutAccount(acc);
    return "ok";
}

std::string CmdAuthRequired(Server& s, const Args& a) {
    bool on = false;
    if (a.size() != 3 || !OnOff(a[2], on)) return "usage: auth-required UIN on|off";
    Account* acc = s.Accounts().Find(a[1]);
    if (!acc) return "error: no account " + a[1];
    acc->requiresAuth = on;
    return "ok";
}

std::string CmdCounters(Server& s, const Args& a) {
    if (a.size() > 1) return CountersLine(a[1], s.GetCounters(a[1]));
    std::string out;
    for (const auto& kv : s.AllCounters()) out += CountersLine(kv.first, kv.second) + "\n";
    return out.empty() ? "no counters yet" : out;
}

std::string CmdDrop(Server& s, const Args& a) {
    if (a.size() != 2) return "usage: drop UIN";
    return Done(s.DropSession(a[1]), a[1] + " has no session");
}

// CODE defaults to 1 and must fit the 16 bits that SignOff takes; without the check, 0x10001 would
// be cut to 1.
std::string CmdKick(Server& s, const Args& a) {
    uint64_t code = 1;
    if (a.size() < 2 || a.size() > 3 || (a.size() == 3 && (!Number(a[2], code) || code > 0xFFFF)))
        return "usage: kick UIN [CODE]";
    return Done(s.SignOff(a[1], static_cast<uint16_t>(code)), a[1] + " has no session");
}

// Without a UIN this sets the switch for every connection, which is kept apart from the per-UIN
// ones: "silent off" leaves a UIN silenced by "silent on UIN" as it is.
std::string CmdSilent(Server& s, const Args& a) {
    bool on = false;
    if (a.size() < 2 || a.size() > 3 || !OnOff(a[1], on)) return "usage: silent on|off [UIN]";
    s.SetSilent(on, a.size() == 3 ? a[2] : "");
    return "ok";
}

std::string CmdRefuse(Server& s, const Args& a) {
    bool on = false;
    if (a.size() < 2 || a.size() > 3 || !OnOff(a[1], on))
        return "usage: refuse on|off [login|bos|both]";
    std::string which = a.size() == 3 ? a[2] : "both";
    if (which != "login" && which != "bos" && which != "both")
        return "usage: refuse on|off [login|bos|both]";
    bool ok = true;
    if (which != "bos") ok = s.SetRefuse(on, Service::kLogin) && ok;
    // The call stands before && ok so that it is made even after a failure; with the operands
    // swapped, a login listener that could not open would keep the bos one from being tried.
    if (which != "login") ok = s.SetRefuse(on, Service::kBos) && ok;
    return Done(ok, "could not listen again (see the log)");
}

std::string CmdDelay(Server& s, const Args& a) {
    uint64_t ms = 0;
    if (a.size() != 2 || !Number(a[1], ms) || ms > 600000) return "usage: delay MS (0 = off)";
    // Starts from the current faults and changes one field, so a split set earlier stays in force;
    // CmdSplit keeps the delay in the same way.
    OutputFaults f = s.GetOutputFaults();
    f.delayMs = static_cast<uint32_t>(ms);
    s.SetOutputFaults(f);
    return "ok";
}

std::string CmdSplit(Server& s, const Args& a) {
    // The pause falls back to 100 ms on a split command that leaves it out, not to the value set
    // before.
    uint64_t bytes = 0, pause = 100;
    if (a.size() < 2 || a.size() > 3 || !Number(a[1], bytes) || bytes > 65536 ||
        (a.size() == 3 && (!Number(a[2], pause) || pause > 60000)))
        return "usage: split BYTES [PAUSE_MS] (0 bytes = off)";
    OutputFaults f = s.GetOutputFaults();
    f.splitBytes = static_cast<uint32_t>(bytes);
    f.splitPauseMs = static_cast<uint32_t>(pause);
    s.SetOutputFaults(f);
    return "ok";
}

std::string CmdUnlimited(Server& s, const Args& a) {
    bool on = false;
    if (a.size() != 3 || !IsUin(a[1]) || !OnOff(a[2], on)) return "usage: unlimited UIN on|off";
    s.SetUnlimited(on, a[1]);
    return "ok";
}

std::string CmdStage(Server& s, const Args& a) {
    const char* usage = "usage: stage login-greeting|login-reply|bos-greeting|families|rates|list "
                        "HOW [TIMES] | stage STAGE off";
    SetupStage stage;
    Misbehaviour how;
    uint64_t times = 1;
    // Clearing needs a valid stage but no manner. "silent" is passed because ParseStageFault
    // accepts it for every stage, and a count of 0 makes SetStageFault only remove the entry.
    if (a.size() == 3 && a[2] == "off") {
        if (!ParseStageFault(a[1], "silent", stage, how)) return usage;
        s.SetStageFault(stage, how, 0);
        return "ok";
    }
    // ParseStageFault also turns down a pair that does not fit, such as list with no-cookie, so
    // that gets the usage text too. TIMES is 1 when left out and at most 1000.
    if (a.size() < 3 || a.size() > 4 || !ParseStageFault(a[1], a[2], stage, how) ||
        (a.size() == 4 && (!Number(a[3], times) || times == 0 || times > 1000)))
        return usage;
    s.SetStageFault(stage, how, static_cast<unsigned>(times));
    return "ok";
}

std::string CmdBadStart(Server& s, const Args& a) {
    if (a.size() != 2) return "usage: badstart UIN";
    return Done(s.SendBadMarker(a[1]), a[1] + " has no session");
}

// BYTES has no upper bound because SendTruncatedSnac only cuts: a count beyond the SNAC's length
// sends it whole. The default of 7 ends inside the 10-byte SNAC header, one byte into the request
// id.
std::string CmdTruncate(Server& s, const Args& a) {
    uint64_t n = 7;
    if (a.size() < 2 || a.size() > 3 || (a.size() == 3 && !Number(a[2], n)))
        return "usage: truncate UIN [BYTES]";
    return Done(s.SendTruncatedSnac(a[1], static_cast<size_t>(n)), a[1] + " has no session");
}

std::string CmdGarbage(Server& s, const Args& a) {
    uint64_t n = 64;
    if (a.size() < 2 || a.size() > 3 || (a.size() == 3 && (!Number(a[2], n) || n > 1000000)))
        return "usage: garbage UIN [BYTES]";
    return Done(s.SendGarbage(a[1], static_cast<size_t>(n)), a[1] + " has no session");
}

// The word off skips the number parsing and leaves code at 0, which SetLoginError takes as the
// order to clear. A typed 0 is refused, so only the word clears.
std::string CmdLoginError(Server& s, const Args& a) {
    uint64_t code = 0;
    if (a.size() < 2 || a.size() > 3 ||
        (a[1] != "off" && (!Number(a[1], code) || code == 0 || code > 0xFFFF)))
        return "usage: login-error CODE|off [UIN]";
    s.SetLoginError(static_cast<uint16_t>(code), a.size() == 3 ? a[2] : "");
    return "ok";
}

// The word off becomes an empty name, which removes the entry, so a screen name spelled off cannot
// be set here.
std::string CmdScreenName(Server& s, const Args& a) {
    if (a.size() != 3) return "usage: screen-name UIN NAME|off";
    s.SetLoginScreenName(a[1], a[2] == "off" ? "" : a[2]);
    return "ok";
}

std::string CmdRate(Server& s, const Args& a) {
    uint64_t code = 0, cls = 0, level = 0;
    if (a.size() < 4 || a.size() > 5 || !Number(a[2], code) || code > 0xFFFF ||
        !Number(a[3], cls) || cls > 0xFFFF ||
        (a.size() == 5 && (!Number(a[4], level) || level > 0xFFFFFFFFull)))
        return "usage: rate UIN CODE CLASS [LEVEL]";
    // A missing level goes on as -1, which cannot clash with a typed one: those lie between 0 and
    // 0xFFFFFFFF and fit int64_t. One false result covers both a missing session and an unknown
    // class, hence the double error text.
    return Done(s.SendRateNotice(a[1], static_cast<uint16_t>(code), static_cast<uint16_t>(cls),
                                 a.size() == 5 ? static_cast<int64_t>(level) : -1),
                a[1] + " has no session or no class " + a[3]);
}

std::string CmdPause(Server& s, const Args& a) {
    if (a.size() != 2) return "usage: pause UIN";
    return Done(s.SendServerPause(a[1]), a[1] + " has no session");
}

// TEXT is optional and may be several words; Rest gives an empty string when there are none. It is
// handed on in CP1251.
std::string CmdSysMsg(Server& s, const Args& a) {
    uint64_t type = 0;
    if (a.size() < 4 || !Number(a[3], type) || type > 0xFF)
        return "usage: sysmsg FROM TO TYPE [TEXT]";
    return Done(
        s.SendSystemMessage(a[1], a[2], static_cast<uint8_t>(type), Utf8ToCp1251(Rest(a, 4))),
        a[2] + " has no session or " + a[1] + " is no UIN");
}

std::string CmdProfile(Server& s, const Args& a) {
    if (a.size() != 2) return "usage: profile default|no-class3|FILE";
    // The profile is loaded into a local first, so a file that fails to load leaves the server's
    // current one as it was.
    RateProfile p;
    std::string error;
    if (!RateProfile::Load(a[1], p, error)) return "error: " + error;
    s.SetProfile(p);
    return "ok (for sessions that sign on from now)";
}

std::string CmdEnforce(Server& s, const Args& a) {
    bool on = false;
    if (a.size() != 2 || !OnOff(a[1], on)) return "usage: enforce on|off";
    s.SetRateEnforcement(on);
    return "ok";
}

std::string CmdQuit(Server& s, const Args&) {
    s.Stop();
    return "stopping";
}

// Declared ahead because the table needs its address, while its body, through ControlHelp, reads
// the table.
std::string CmdHelp(Server&, const Args&);

// One row of the table. usage is the text that help prints; the handlers carry their own usage
// strings for bad input, so a changed syntax has to be altered in both places.
struct Command {
    const char* name;
    const char* usage;
    const char* help;
    Handler handler;
};

const Command kCommands[] = {
    {"help", "help", "this list", CmdHelp},
    {"sessions", "sessions", "the UINs on-line now", CmdSessions},
    {"accounts", "accounts", "the accounts with their list sizes", CmdAccounts},
    {"add", "add UIN PASSWORD NICK", "add (or replace) an account", CmdAdd},
    {"auth-required", "auth-required UIN on|off", "adding UIN to a list needs its grant (0x000E)",
     CmdAuthRequired},
    {"counters", "counters [UIN]", "logins, messages, rate warnings, drops, disconnects",
     CmdCounters},
    {"drop", "drop UIN", "close the session without a word", CmdDrop},
    {"kick", "kick UIN [CODE]",
     "sign the session off with TLV 0x0009 = CODE (1: signed on elsewhere)", CmdKick},
    {"silent", "silent on|off [UIN]", "read but never answer (every connection, or UIN's)",
     CmdSilent},
    {"refuse", "refuse on|off [login|bos|both]", "refuse new connections (the listener closes)",
     CmdRefuse},
    {"delay", "delay MS", "hold every frame MS milliseconds before it is sent (0: off)", CmdDelay},
    {"split", "split BYTES [PAUSE_MS]", "send frames in pieces of BYTES with pauses (0: off)",
     CmdSplit},
    {"unlimited", "unlimited UIN on|off", "the UIN's SNACs are not rate limited (a flooding user)",
     CmdUnlimited},
    {"stage", "stage STAGE HOW [TIMES]",
     "the next TIMES (1) connections misbehave at a set-up stage: silent, slow, trickle, hold, "
     "cut-header, cut-half, cut-one; login replies also empty, no-cookie, no-address, "
     "short-error, tlv-past, cookie-past, snac-data, snac-frame; STAGE off clears",
     CmdStage},
    {"badstart", "badstart UIN", "send a frame with a bad start marker", CmdBadStart},
    {"truncate", "truncate UIN [BYTES]",
     "send a channel-2 frame holding a cut SNAC (default 7 bytes)", CmdTruncate},
    {"garbage", "garbage UIN [BYTES]", "send random bytes (default 64)", CmdGarbage},
    {"login-error", "login-error CODE|off [UIN]", "login replies carry TLV 0x0008 = CODE",
     CmdLoginError},
    {"screen-name", "screen-name UIN NAME|off", "login replies for UIN name another screen name",
     CmdScreenName},
    {"rate", "rate UIN CODE CLASS [LEVEL]", "send 0x0001/0x000A with CODE and the class record",
     CmdRate},
    {"pause", "pause UIN", "send the server pause 0x0001/0x000B", CmdPause},
    {"sysmsg", "sysmsg FROM TO TYPE [TEXT]",
     "old-style channel-4 message (0x06 auth request, 0x07 refused, 0x08 granted, 0x0C added)",
     CmdSysMsg},
    {"profile", "profile default|no-class3|FILE", "rate classes for new sessions", CmdProfile},
    {"enforce", "enforce on|off", "rate enforcement", CmdEnforce},
    {"quit", "quit", "stop the server", CmdQuit},
};

std::string CmdHelp(Server&, const Args&) { return ControlHelp(); }

}  // namespace

std::string ControlHelp() {
    std::string out;
    for (const Command& c : kCommands) {
        std::string usage = c.usage;
        // Pads the usage to 32 columns so that the help texts line up; a longer one is left whole
        // and pushes its help text to the right.
        if (usage.size() < 32) usage.resize(32, ' ');
        out += "  " + usage + " " + c.help + "\n";
    }
    return out;
}

// Splits the line at whitespace. args[0] is the command itself, so the handlers' size checks
// include the name and their parameters start at a[1]. There is no quoting, so a password cannot
// contain a blank. A blank line gives an empty answer.
std::string Server::Control(const std::string& line) {
    std::istringstream in(line);
    Args args;
    std::string w;
    while (in >> w) args.push_back(w);
    if (args.empty()) return std::string();
    for (const Command& c : kCommands)
        if (args[0] == c.name) return c.handler(*this, args);
    return "unknown command " + args[0] + " (try help)";
}

}  // namespace devserver
