// The BOS service's SNACs: the dispatch table, rate enforcement, service and presence,
// message routing (channels 1, 2 and 4), the server-side list and authorisation.
#include <ctime>

#include "tools/devserver/Charset.h"
#include "tools/devserver/ServerConn.h"

namespace devserver {

namespace {

// Goes back in the family of the refused request, not in a family of its own, so the client
// matches an error by family and request id; the body is one 16-bit error code.
constexpr uint16_t kErrorSubtype = 0x0001;
constexpr uint16_t kErrRateToHost = 0x0002;
constexpr uint16_t kErrNotLoggedIn = 0x0004;
constexpr uint16_t kErrServiceUnavailable = 0x0005;
constexpr uint16_t kErrServiceNotDefined = 0x0006;
constexpr uint16_t kErrNotSupported = 0x0008;
constexpr uint16_t kErrBadFormat = 0x000E;
// SNAC flag of a reply that further replies to the same request follow.
constexpr uint16_t kSnacFlagMoreFollow = 0x0001;
// The items of one part of the list: a frame's data less the SNAC header (10 bytes), the
// version, the count and the time of change.
constexpr size_t kSsiPartBytes = 0xFFFF - 10 - 1 - 2 - 4;

// Requests this server does not serve, refused with the error that says why; any other
// unknown SNAC gets "not supported" in a family it offers, "not defined" elsewhere.
struct Refusal {
    uint16_t family;
    uint16_t subtype;
    uint16_t error;
    const char* what;
};
// OnSnac consults these rows only after its handler table has found nothing, so a row for a SNAC
// that has a handler would have no effect.
constexpr Refusal kRefusals[] = {
    {0x0001, 0x0004, kErrServiceUnavailable, "service request"},
    {0x0004, 0x0010, kErrNotSupported, "off-line messages request"},
    {0x0015, 0x0002, kErrNotSupported, "ICQ meta request"},
};

constexpr uint16_t kTlvUserClass = 0x0001;
constexpr uint16_t kTlvSignOnTime = 0x0003;
constexpr uint16_t kTlvStatus = 0x0006;
constexpr uint16_t kTlvOnlineTime = 0x000F;
constexpr uint16_t kTlvMessageBlock = 0x0002;
constexpr uint16_t kTlvWantAck = 0x0003;
constexpr uint16_t kTlvOldStyle = 0x0005;
constexpr uint16_t kTlvStoreOffline = 0x0006;
constexpr uint16_t kTlvAwaitingAuth = 0x0066;
constexpr uint16_t kUserClassIcq = 0x0050;

// Writes a name behind a one-byte length. The cut to 255 comes first, so that the length byte and
// the bytes that follow agree: a name of 300 bytes goes out as 0xFF and its first 255 bytes.
std::string Name8(const std::string& s) {
    std::string n = s.substr(0, 255);
    return Writer().U8(static_cast<uint8_t>(n.size())).Bytes(n).Take();
}

// Finds the text of a channel-1 message block for the log: charset and bytes.
bool MessageText(const std::string& block, uint16_t& charset, std::string& text) {
    Reader r(block);
    // Fragments follow one another as id (2 bytes), length (2 bytes) and data, so fewer than 4
    // bytes left cannot start another. Fragments with another id are stepped over.
    while (r.ok() && r.Left() >= 4) {
        uint16_t idver = r.U16();
        uint16_t len = r.U16();
        Reader frag = r.Sub(len);
        if (!r.ok()) return false;
        // The data begins with the charset and a second 16-bit value that is skipped, hence the
        // minimum of 4. With a length of 7 the text is the last 3 bytes.
        if (idver == 0x0101 && len >= 4) {
            charset = frag.U16();
            frag.U16();
            text = frag.Rest();
            return true;
        }
    }
    return false;
}

// Shortens text for the log only; callers forward the full bytes. The limit counts bytes, not
// characters, and text of exactly n bytes stays whole.
std::string Clip(const std::string& s, size_t n = 200) {
    return s.size() > n ? s.substr(0, n) + "..." : s;
}

}  // namespace

// Passes a SNAC to the handler in the row with its family and subtype, after the rate check. What
// has no row is answered with an error under the same request id, so the client is not left
// waiting for a reply.
void Server::OnSnac(Conn& c, const Snac& s) {
    using Handler = void (Server::*)(Conn&, const Snac&);
    struct Row {
        uint16_t family;
        uint16_t subtype;
        Handler handler;
    };
    // Several rows may share a handler, which then tells the requests apart by s.subtype.
    // HandleSsiItems depends on getting subtypes 0x0008 to 0x000A and no others.
    static const Row kTable[] = {
        {0x0001, 0x0002, &Server::HandleClientReady},
        {0x0001, 0x0006, &Server::HandleRateRequest},
        {0x0001, 0x0008, &Server::HandleIgnored},  // rate acknowledgement
        {0x0001, 0x000E, &Server::HandleSelfInfo},
        {0x0001, 0x0011, &Server::HandleIgnored},  // idle time
        {0x0001, 0x0017, &Server::HandleFamilyVersions},
        {0x0001, 0x001E, &Server::HandleSetStatus},
        {0x0002, 0x0002, &Server::HandleLocationRights},
        {0x0002, 0x0004, &Server::HandleIgnored},  // location information
        {0x0003, 0x0002, &Server::HandleBuddyRights},
        {0x0004, 0x0002, &Server::HandleIgnored},  // ICBM parameters
        {0x0004, 0x0004, &Server::HandleIcbmParams},
        {0x0004, 0x0006, &Server::HandleSendMessage},
        {0x0009, 0x0002, &Server::HandlePrivacyRights},
        {0x0013, 0x0002, &Server::HandleSsiRights},
        {0x0013, 0x0004, &Server::HandleSsiRequest},
        {0x0013, 0x0005, &Server::HandleSsiRequest},
        {0x0013, 0x0007, &Server::HandleSsiActivate},
        {0x0013, 0x0008, &Server::HandleSsiItems},
        {0x0013, 0x0009, &Server::HandleSsiItems},
        {0x0013, 0x000A, &Server::HandleSsiItems},
        {0x0013, 0x0011, &Server::HandleIgnored},  // start of list edit
        {0x0013, 0x0012, &Server::HandleIgnored},  // end of list edit
        {0x0013, 0x0018, &Server::HandleAuthRequest},
        {0x0013, 0x001A, &Server::HandleAuthReply},
    };
    // Runs before the lookup, so ignored and unsupported SNACs count towards the rates as well. On
    // false CheckRate has already dealt with the client, and nothing more may be sent for this
    // SNAC.
    if (!CheckRate(c, s)) return;
    for (const Row& row : kTable) {
        if (row.family == s.family && row.subtype == s.subtype) {
            (this->*row.handler)(c, s);
            return;
        }
    }
    // The error is narrowed in steps, and a later step overrides an earlier one: not defined, then
    // not supported if the family is offered, then the code of a matching refusal. Request
    // 0x0001/0x0004 thus ends with 0x0005 whatever the family test gave.
    uint16_t error = kErrServiceNotDefined;
    const char* what = "SNAC";
    for (uint16_t fam : kBosFamilies)
        if (fam == s.family) error = kErrNotSupported;
    for (const Refusal& row : kRefusals) {
        if (row.family == s.family && row.subtype == s.subtype) {
            error = row.error;
            what = row.what;
        }
    }
    Log(Who(c) + ": " + what + " " + Hex16(s.family) + "/" + Hex16(s.subtype) +
        " not served, error " + Hex16(error) + " sent");
    SendSnacTo(c, s.family, kErrorSubtype, s.requestId, Writer().U16(error).Take());
}

// Requests that need no answer (acknowledgements, settings the server only takes note of).
void Server::HandleIgnored(Conn&, const Snac&) {}

void Server::HandleSelfInfo(Conn& c, const Snac& s) {
    SendSnacTo(c, 0x0001, 0x000F, s.requestId, UserInfo(c));
}

// Encodes one rate class as both the rate reply and the rate notices carry it. A levelOverride of
// zero or more is reported in place of the stored level; a negative one means use the stored
// level.
std::string Server::RateRecord(const Conn& c, const RateClass& rc, int64_t levelOverride) const {
    RateState st;
    // Looked up with find and copied, since this method is const and must not create state: a
    // class the client has not used yet is reported from a default RateState.
    auto it = c.rates.find(rc.id);
    if (it != c.rates.end()) st = it->second;
    uint64_t now = RateNowMs();
    uint32_t level = levelOverride >= 0 ? static_cast<uint32_t>(levelOverride) : st.level;
    // The subtraction is unsigned, so a last time later than now would wrap to a huge value; it is
    // reported as 0 instead.
    uint64_t since = now >= st.lastMs ? now - st.lastMs : 0;
    Writer w;
    w.U16(rc.id).U32(rc.window).U32(rc.clear).U32(rc.alert).U32(rc.limit).U32(rc.disconnect);
    // The elapsed time is kept in 64 bits and capped to fit the 32-bit field, which in
    // milliseconds is reached after about 49.7 days. A plain cast would start again from zero.
    w.U32(level).U32(rc.max).U32(since > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(since));
    w.U8(st.StateByte());
    return w.Take();
}

// Returns true when the SNAC may go on to its handler. Each metered SNAC updates the level of its
// class on this connection, and the resulting event decides whether to warn, drop or sign off.
bool Server::CheckRate(Conn& c, const Snac& s) {
    if (!options_.rateEnforcement || unlimitedUins_.count(c.uin)) return true;
    uint16_t id = c.profile.ClassOf(s.family, s.subtype);
    const RateClass* rc = id ? c.profile.Find(id) : nullptr;
    // A SNAC in no class (id 0), or in a class the profile does not define, is not metered.
    if (!rc) return true;
    // A reference, not a copy: OnSnac changes the stored state, and RateRecord then reads the new
    // level from c.rates for the notice. The first SNAC of a class creates its entry.
    RateState& st = c.rates[id];
    RateEvent ev = st.OnSnac(*rc, RateNowMs());
    std::string where = Who(c) + ": rate class " + std::to_string(id) + " level " +
                        std::to_string(st.level);
    // Sent with request id 0 because it answers no request. The record is built when the notice is
    // sent, after the level has been updated.
    auto notice = [&](uint16_t code) {
        SendSnacTo(c, 0x0001, 0x000A, 0, Writer().U16(code).Bytes(RateRecord(c, *rc)).Take());
    };
    auto drop = [&] {
        Count(c.uin, &Counters::rateDrops);
        SendSnacTo(c, s.family, kErrorSubtype, s.requestId, Writer().U16(kErrRateToHost).Take());
    };
    switch (ev) {
    case RateEvent::kNone: return true;
    // A warning does not stop the SNAC; it is still handled, as is the one that clears a limit.
    case RateEvent::kWarning:
        Count(c.uin, &Counters::rateWarnings);
        Log(where + " below the alert level " + std::to_string(rc->alert) + ": warning");
        notice(kRateWarning);
        return true;
    // The SNAC that crosses the limit gets both the notice and the error. Those dropped afterwards
    // (kDropped) get the error alone and no log line, which keeps a flood from filling the log.
    case RateEvent::kLimited:
        Log(where + " below the limit level " + std::to_string(rc->limit) + ": limited, SNAC " +
            Hex16(s.family) + "/" + Hex16(s.subtype) + " dropped");
        notice(kRateLimit);
        drop();
        return false;
    case RateEvent::kDropped: drop(); return false;
    case RateEvent::kCleared:
        Log(where + " above the clear level " + std::to_string(rc->clear) + ": clear");
        notice(kRateClear);
        return true;
    case RateEvent::kDisconnect:
        Count(c.uin, &Counters::rateDisconnects);
        Log(where + " below the disconnect level " + std::to_string(rc->disconnect) +
            ": signing off");
        // The sign-off takes the place of an error reply, and false keeps a handler from running
        // for this connection.
        SignOffConn(c, kTlvSignOffCode, kSignOffRate);
        return false;
    }
    return true;
}

// The reply is the same fixed list of family and version pairs whatever versions the client sent;
// the request body is not read.
void Server::HandleFamilyVersions(Conn& c, const Snac& s) {
    static const uint16_t kVersions[][2] = {{0x0001, 4}, {0x0002, 1}, {0x0003, 1}, {0x0004, 1},
                                            {0x0009, 1}, {0x0013, 4}, {0x0015, 1}};
    Writer w;
    for (const auto& v : kVersions) w.U16(v[0]).U16(v[1]);
    SendSnacTo(c, 0x0001, 0x0018, s.requestId, w.str());
}

void Server::HandleRateRequest(Conn& c, const Snac& s) {
    Writer w;
    // This one count covers both sections below: first a record for each class, then for each
    // class its id and the SNACs in it. Both loops walk the same vector, so the sections agree in
    // order and number.
    w.U16(static_cast<uint16_t>(c.profile.classes.size()));
    for (const RateClass& rc : c.profile.classes) w.Bytes(RateRecord(c, rc));
    for (const RateClass& rc : c.profile.classes) {
        w.U16(rc.id).U16(static_cast<uint16_t>(rc.members.size()));
        for (const auto& m : rc.members) w.U16(m.first).U16(m.second);
    }
    SendSnacTo(c, 0x0001, 0x0007, s.requestId, w.str());
}

void Server::HandleSetStatus(Conn& c, const Snac& s) {
    Reader r(s.body);
    std::vector<Tlv> tlvs = ReadTlvs(r);
    const Tlv* st = FindTlv(tlvs, kTlvStatus);
    // A request without a full 4-byte status changes nothing and gets no answer.
    if (!st || st->value.size() < 4) return;
    Reader v(st->value);
    c.status = v.U32();
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", c.status);
    Log(Who(c) + ": status " + buf);
    // Before the client is ready the status is only stored; HandleClientReady then announces it
    // with the rest of the user information.
    if (c.ready) AnnouncePresence(c, true);
}

// Brings the client on-line and exchanges presence both ways: its watchers hear of it, and it
// hears of the contacts already on-line. A repeated ready SNAC is ignored, so watchers are not
// told twice.
void Server::HandleClientReady(Conn& c, const Snac&) {
    if (c.ready) return;
    c.ready = true;
    SetOnlineSafe(c.uin, true);
    Log(Who(c) + ": client ready, on-line");
    AnnouncePresence(c, true);
    const Account* own = accounts_.Find(c.uin);
    if (!own) return;
    // AnnouncePresence told those who list this user; this loop covers the other direction.
    // Contacts without a ready session are passed over in silence, so the client has to take no
    // notice as off-line.
    for (const SsiItem& item : own->list) {
        if (item.type != kSsiContact || item.name == c.uin) continue;
        const Conn* other = SessionOf(item.name);
        if (other && other->ready) SendSnacTo(c, 0x0003, 0x000B, 0, UserInfo(*other));
    }
}

std::string Server::UserInfo(const Conn& c) const {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    Writer w;
    // The 4 is the number of TLVs written below and must change with them, since a reader uses it
    // to find where the block ends. In a forwarded message more TLVs follow directly.
    w.Bytes(Name8(c.uin)).U16(0).U16(4);
    w.TlvU16(kTlvUserClass, kUserClassIcq);
    w.TlvU32(kTlvStatus, c.status);
    w.TlvU32(kTlvSignOnTime, c.signOnTime);
    // If the clock was set back, the unsigned difference would wrap, so 0 is sent. Signed on at
    // 1000, a client seen at 1060 has 60 seconds, and at 990 it has 0.
    w.TlvU32(kTlvOnlineTime, now >= c.signOnTime ? now - c.signOnTime : 0);
    return w.Take();
}

// The block for a user without a connection: only the user class can be given, so the TLV count is
// 1.
std::string Server::UserInfoOffline(const std::string& uin) const {
    Writer w;
    w.Bytes(Name8(uin)).U16(0).U16(1).TlvU16(kTlvUserClass, kUserClassIcq);
    return w.Take();
}

// Tells every ready session whose account lists this user. The body is built once and shared; the
// off-line form is the bare name with a TLV count of 0.
void Server::AnnouncePresence(Conn& c, bool online) {
    std::string body = online ? UserInfo(c) : Writer().Bytes(Name8(c.uin)).U16(0).U16(0).Take();
    for (const std::string& watcher : accounts_.Watchers(c.uin)) {
        Conn* w = SessionOf(watcher);
        // Watchers come from the stored lists, so one may have no session or one not ready yet;
        // the latter learns of this user in its own HandleClientReady. A user who lists himself is
        // skipped.
        if (!w || !w->ready || w == &c) continue;
        SendSnacTo(*w, 0x0003, online ? 0x000B : 0x000C, 0, body);
    }
    Log(Who(c) +
        (online ? ": presence on-line sent to watchers" : ": presence off-line sent to watchers"));
}

// The answer is a fixed set of limits that does not depend on the connection or the request body.
void Server::HandleLocationRights(Conn& c, const Snac& s) {
    Writer w;
    w.TlvU16(0x0001, 0x0400).TlvU16(0x0002, 0x0010).TlvU16(0x0003, 0x000A).TlvU16(0x0004, 0x1000);
    SendSnacTo(c, 0x0002, 0x0003, s.requestId, w.str());
}

void Server::HandleBuddyRights(Conn& c, const Snac& s) {
    Writer w;
    w.TlvU16(0x0001, 0x0258).TlvU16(0x0002, 0x07D0).TlvU16(0x0003, 0x0200);
    SendSnacTo(c, 0x0003, 0x0003, s.requestId, w.str());
}

void Server::HandleIcbmParams(Conn& c, const Snac& s) {
    Writer w;
    w.U16(0x0002).U32(0x00000003).U16(0x1F40).U16(0x03E7).U16(0x03E7).U32(0);
    SendSnacTo(c, 0x0004, 0x0005, s.requestId, w.str());
}

void Server::HandlePrivacyRights(Conn& c, const Snac& s) {
    SendSnacTo(c, 0x0009, 0x0003, s.requestId,
               Writer().TlvU16(0x0001, 0x00A0).TlvU16(0x0002, 0x00A0).Take());
}

void Server::HandleSsiRights(Conn& c, const Snac& s) {
    Writer limits;
    // Five 16-bit limits in one TLV of 10 bytes, each 1000, taken from the constant so that the
    // figure has one source.
    for (int i = 0; i < 5; ++i) limits.U16(static_cast<uint16_t>(kSsiMaxItems));
    SendSnacTo(c, 0x0013, 0x0003, s.requestId, Writer().Tlv(0x0004, limits.str()).Take());
}

// Serves both 0x0004 and 0x0005 with the whole list. The request body is not read, so a copy the
// client already holds makes no difference to the answer.
void Server::HandleSsiRequest(Conn& c, const Snac& s) {
    const Account* a = accounts_.Find(c.uin);
    if (!a) return;
    // A list longer than one frame holds goes out in parts, each a whole reply of its own
    // (version, count, items, time of change); every part but the last is flagged that more
    // follow, as the real service does with long lists.
    std::vector<std::string> parts;
    Writer items;
    uint16_t count = 0;
    // Closes the part being built and clears the items and the count for the next. Each part
    // repeats the same time of change.
    auto closePart = [&] {
        parts.push_back(Writer().U8(0).U16(count).Bytes(items.str()).U32(a->listChanged).Take());
        items = Writer();
        count = 0;
    };
    for (const SsiItem& i : a->list) {
        Writer one;
        one.U16(static_cast<uint16_t>(i.name.size())).Bytes(i.name);
        one.U16(i.group)
            .U16(i.id)
            .U16(i.type)
            .U16(static_cast<uint16_t>(i.data.size()))
            .Bytes(i.data);
        // Tested before the item is added, so an item is never split: with 65500 bytes gathered,
        // an item of 30 would pass 65518 and starts a new part. The count test keeps an empty part
        // from being sent ahead of a large first item.
        if (count > 0 && (items.size() + one.size() > kSsiPartBytes || count == 0xFFFF))
            closePart();
        items.Bytes(one.str());
        ++count;
    }
    // Runs unconditionally: it sends off the remaining items, and for an empty list it makes the
    // one part with a count of 0 that the client still needs as an answer.
    closePart();
    for (size_t n = 0; n < parts.size(); ++n) {
        // Of three parts, the first two carry the flag and the third does not, which tells the
        // client that the list is complete.
        uint16_t flags = n + 1 < parts.size() ? kSnacFlagMoreFollow : 0;
        SendFrame(c, kChannelSnac, EncodeSnac(0x0013, 0x0006, s.requestId, parts[n], flags));
    }
    Log(Who(c) + ": server-side list sent, " + std::to_string(a->list.size()) + " items" +
        (parts.size() > 1 ? " in " + std::to_string(parts.size()) + " parts" : ""));
}

void Server::HandleSsiActivate(Conn& c, const Snac&) {
    if (!c.listActive) Log(Who(c) + ": uses its server-side list");
    c.listActive = true;
}

// Applies add, update and delete requests, which share one body format: items one after another.
// The reply holds one result code per item in the same order, so the client matches them by
// position.
void Server::HandleSsiItems(Conn& c, const Snac& s) {
    Account* owner = accounts_.Find(c.uin);
    if (!owner) return;
    static const char* const kVerb[] = {"add", "update", "delete"};
    // The index is 0 to 2 only because the dispatch table sends just subtypes 0x0008, 0x0009 and
    // 0x000A here; another row for this handler would need a verb too.
    const char* verb = kVerb[s.subtype - 0x0008];
    Reader r(s.body);
    Writer results;
    bool changed = false;
    while (r.ok() && !r.AtEnd()) {
        SsiItem item = ReadSsiItem(r);
        if (!r.ok()) {
            Log(Who(c) + ": list " + verb + " with a cut item");
            // Nothing after a cut item can be located, so it gets one code and the loop ends.
            // Edits made for earlier items stand and are still saved.
            results.U16(kSsiInvalid);
            break;
        }
        SsiResult res;
        if (s.subtype == 0x0008) {
            const Account* target = item.type == kSsiContact ? accounts_.Find(item.name) : nullptr;
            Reader d(item.data);
            bool awaiting = FindTlv(ReadTlvs(d), kTlvAwaitingAuth) != nullptr;
            // A contact that requires authorisation is refused unless the item carries the
            // awaiting TLV or a grant exists. The pair is (who granted, who adds), the order in
            // which HandleAuthReply stores it.
            if (target && target->requiresAuth && !awaiting &&
                !grants_.count(std::make_pair(target->uin, c.uin)))
                res = kSsiNeedsAuth;
            else
                res = accounts_.AddItem(*owner, item);
        } else if (s.subtype == 0x0009) {
            res = accounts_.UpdateItem(*owner, item);
        } else {
            res = accounts_.DeleteItem(*owner, item);
        }
        if (res == kSsiOk) changed = true;
        results.U16(res);
        std::string nick = item.Nick();
        Log(Who(c) + ": list " + verb + " \"" + Cp1251ToUtf8(item.name) + "\"" +
            (nick.empty() ? std::string() : " (" + WireTextToUtf8(0, nick) + ")") + " group " +
            std::to_string(item.group) + " id " + std::to_string(item.id) + " type " +
            std::to_string(item.type) + ": result " + Hex16(res));
        // A contact added after sign-on missed the pass in HandleClientReady, so its presence is
        // sent here, ahead of the result reply. While c is not ready this is left to that pass.
        if (res == kSsiOk && s.subtype == 0x0008 && item.type == kSsiContact && c.ready) {
            const Conn* other = SessionOf(item.name);
            if (other && other->ready && other != &c)
                SendSnacTo(c, 0x0003, 0x000B, 0, UserInfo(*other));
        }
    }
    SendSnacTo(c, 0x0013, 0x000E, s.requestId, results.str());
    // Saved once after all items, and only if at least one edit succeeded.
    if (changed) SaveState();
}

void Server::HandleAuthRequest(Conn& c, const Snac& s) {
    Reader r(s.body);
    std::string target = r.Bytes(r.U8());
    std::string reason = r.Bytes(r.U16());
    // Both fields are read before the one check, so nothing is logged as a request or forwarded
    // from a body that was cut short.
    if (!r.ok()) {
        Log(Who(c) + ": malformed authorisation request ignored");
        SendSnacTo(c, 0x0013, kErrorSubtype, s.requestId, Writer().U16(kErrBadFormat).Take());
        return;
    }
    Conn* t = SessionOf(target);
    Log(Who(c) + ": authorisation request to " + target + " \"" + WireTextToUtf8(0, Clip(reason)) +
        "\"" + (t ? "" : ", recipient off-line, dropped"));
    // Requests are not stored: with the recipient off-line this one is lost, and the sender gets
    // no error.
    if (!t) return;
    Writer w;
    // The recipient's name in the request is replaced by the sender's, taken from the connection
    // and not from the body, so a client cannot ask in another's name.
    w.Bytes(Name8(c.uin)).U16(static_cast<uint16_t>(reason.size())).Bytes(reason).U16(0);
    SendSnacTo(*t, 0x0013, 0x0019, 0, w.str());
}

void Server::HandleAuthReply(Conn& c, const Snac& s) {
    Reader r(s.body);
    std::string target = r.Bytes(r.U8());
    uint8_t decision = r.U8();
    // The reason may be left out altogether; one that is present but cut fails the reader and is
    // refused below.
    std::string reason = r.Left() >= 2 ? r.Bytes(r.U16()) : std::string();
    if (!r.ok()) {
        Log(Who(c) + ": malformed authorisation reply ignored");
        SendSnacTo(c, 0x0013, kErrorSubtype, s.requestId, Writer().U16(kErrBadFormat).Take());
        return;
    }
    // Stored before the session lookup, so a grant counts even when the other side is off-line.
    // Only 1 grants; any other value is logged as refused but passed on unchanged.
    if (decision == 1) grants_.insert(std::make_pair(c.uin, target));
    Conn* t = SessionOf(target);
    Log(Who(c) + ": authorisation " + (decision == 1 ? "granted" : "refused") + " to " + target +
        (t ? "" : ", recipient off-line, not delivered"));
    if (!t) return;
    Writer w;
    w.Bytes(Name8(c.uin)).U8(decision).U16(static_cast<uint16_t>(reason.size())).Bytes(reason);
    SendSnacTo(*t, 0x0013, 0x001B, 0, w.str());
}

// Forwards a message to the recipient's session with the sender's details in place of the
// recipient's name. The text is decoded for the log alone; the TLVs travel as raw bytes, so an
// unknown charset or channel does not stop delivery.
void Server::HandleSendMessage(Conn& c, const Snac& s) {
    // Counted before parsing, so malformed and undeliverable messages are included.
    Count(c.uin, &Counters::messagesIn);
    Reader r(s.body);
    std::string cookie = r.Bytes(8);
    uint16_t channel = r.U16();
    std::string to = r.Bytes(r.U8());
    std::vector<Tlv> tlvs = ReadTlvs(r);
    if (!r.ok() || to.empty()) {
        Log(Who(c) + ": malformed message SNAC, error " + Hex16(kErrBadFormat) + " sent");
        SendSnacTo(c, 0x0004, kErrorSubtype, s.requestId, Writer().U16(kErrBadFormat).Take());
        return;
    }
    std::string what;
    if (channel == 1) {
        const Tlv* block = FindTlv(tlvs, kTlvMessageBlock);
        uint16_t charset = 0;
        std::string text;
        if (block && MessageText(block->value, charset, text))
            what = "charset " + std::to_string(charset) + " \"" +
                   WireTextToUtf8(charset, Clip(text)) + "\"";
        else
            what = "without a text fragment";
    } else if (channel == 4) {
        const Tlv* old = FindTlv(tlvs, kTlvOldStyle);
        // A named string keeps both arms of the conditional below the same type and constness, so
        // it yields a reference; a literal there would make a temporary copy.
        static const std::string kNone;
        Reader v(old ? old->value : kNone);
        // This block is little-endian, unlike the SNAC around it. Four bytes and the byte after
        // the type are skipped, then comes the text behind a 16-bit length.
        v.U32LE();
        uint8_t type = v.U8();
        v.U8();
        std::string text = v.Bytes(v.U16LE());
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02X", type);
        what = std::string("type ") + buf + " \"" + WireTextToUtf8(0, Clip(text)) + "\"";
    } else {
        what = "rendezvous";
    }
    Conn* t = SessionOf(to);
    if (!t) {
        Count(c.uin, &Counters::offlineErrors);
        Log(Who(c) + ": message to " + to + " on channel " + std::to_string(channel) + " " + what +
            ": recipient not logged in, error for request " + std::to_string(s.requestId));
        // The sender's request id is what lets the client tie this error to the message that
        // failed.
        SendSnacTo(c, 0x0004, kErrorSubtype, s.requestId, Writer().U16(kErrNotLoggedIn).Take());
        return;
    }
    Writer w;
    w.Bytes(cookie).U16(channel).Bytes(UserInfo(c));
    bool wantAck = false;
    // The acknowledgement and off-line storage TLVs are instructions to the server and are not
    // forwarded; the others keep their order. The mere presence of the first asks for an
    // acknowledgement, whatever its value.
    for (const Tlv& t2 : tlvs) {
        if (t2.type == kTlvWantAck) {
            wantAck = true;
            continue;
        }
        if (t2.type == kTlvStoreOffline) continue;
        w.Tlv(t2.type, t2.value);
    }
    SendSnacTo(*t, 0x0004, 0x0007, 0, w.str());
    Count(to, &Counters::messagesDelivered);
    Log(Who(c) + ": message to " + to + " on channel " + std::to_string(channel) + " " + what);
    // Sent only after the message went to the recipient's session, with the same cookie. It
    // confirms forwarding by the server, not that anyone has read the message.
    if (wantAck) {
        Writer ack;
        ack.Bytes(cookie).U16(channel).Bytes(Name8(to));
        SendSnacTo(c, 0x0004, 0x000C, s.requestId, ack.str());
    }
}

}  // namespace devserver
