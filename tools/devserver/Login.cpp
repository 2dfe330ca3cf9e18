// The login service and the BOS service's cookie sign-on. Two logins: the roasted one
// (channel-1 request, channel-4 reply) and the MD5 one (key request 0x0017/0x0006 and its
// reply 0x0017/0x0007, then the hashed login 0x0017/0x0002 answered by 0x0017/0x0003); both
// replies carry the BOS address and a one-time cookie, or an error code.
#include "runtime/Md5.h"
#include "tools/devserver/ServerConn.h"

namespace devserver {

namespace {

constexpr uint16_t kTlvScreenName = 0x0001;
constexpr uint16_t kTlvPassword = 0x0002;
constexpr uint16_t kTlvErrorUrl = 0x0004;
constexpr uint16_t kTlvBosAddress = 0x0005;
constexpr uint16_t kTlvCookie = 0x0006;
constexpr uint16_t kTlvErrorCode = 0x0008;
constexpr size_t kCookieBytes = 256;
constexpr uint16_t kErrorWrongPassword = 0x0005;
constexpr uint16_t kErrorUnknownUin = 0x0007;
// Upper bound on cookies issued but not yet redeemed. LoginReply removes one entry before it
// stores another once the table has reached this size.
constexpr size_t kMaxCookies = 10000;

constexpr uint16_t kFamilyLogin = 0x0017;
constexpr uint16_t kLoginSubtypeError = 0x0001;
constexpr uint16_t kLoginSubtypeRequest = 0x0002;
constexpr uint16_t kLoginSubtypeReply = 0x0003;
constexpr uint16_t kLoginSubtypeKeyRequest = 0x0006;
constexpr uint16_t kLoginSubtypeKeyReply = 0x0007;
constexpr uint16_t kTlvPasswordMd5 = 0x0025;
constexpr uint16_t kTlvPasswordHashedFirst = 0x004C;
constexpr size_t kMd5KeyDigits = 10;
// OSCAR error codes of an error SNAC (family X, subtype 0x0001).
constexpr uint16_t kErrServiceNotDefined = 0x0006;
constexpr uint16_t kErrNotSupported = 0x0008;

// The digest a client sends: of the password's own MD5 when it says so with TLV 0x004C,
// of the password itself otherwise.
std::string Md5Login(const std::string& key, const std::string& password, bool hashedFirst) {
    Md5::Digest d;
    if (hashedFirst) {
        d = OscarMd5Login(key, password);
    } else {
        Md5 md5;
        // The order is part of the scheme: key, then password, then suffix, fed as one byte
        // stream. Swapping two updates gives a different digest, and no login of this kind would
        // match.
        md5.Update(key);
        md5.Update(password);
        md5.Update(kMd5LoginSuffix);
        d = md5.Final();
    }
    // The digest stays as raw bytes, not hex text, so it can be compared directly with the value
    // of the client's TLV.
    return std::string(d.begin(), d.end());
}

}  // namespace

// Prefix for log lines, such as "bos #7 10001". The UIN part is absent until NameConn or the
// cookie sign-on has set it.
std::string Server::Who(const Conn& c) const {
    std::string s = std::string(c.service == Service::kLogin ? "login #" : "bos #") +
                    std::to_string(c.id);
    if (!c.uin.empty()) s += " " + c.uin;
    return s;
}

// ReadFrom calls this for each complete frame and afterwards checks whether the connection is dead
// or closing. Login frames branch off before Record because their handlers first take the UIN from
// the request, so that the frame is recorded under it.
void Server::OnFrame(Conn& c, const Frame& f) {
    if (c.service == Service::kLogin) {
        OnLoginFrame(c, f);
        return;
    }
    Record(c, f);
    switch (f.channel) {
    case kChannelSignOn:
        // A second sign-on would refill the rate levels and count another login, so it is only
        // logged.
        if (!c.signedOn)
            OnBosSignOn(c, f);
        else
            Log(Who(c) + ": channel-1 frame after sign-on ignored");
        return;
    case kChannelSnac: {
        // Before the cookie is redeemed the connection has no UIN and no rate levels, so there is
        // no session in which to handle a SNAC.
        if (!c.signedOn) {
            Log(Who(c) + ": SNAC before the cookie sign-on, signing off");
            SignOffConn(c, kTlvSignOffCode, kSignOffBadData);
            return;
        }
        Snac s;
        if (!DecodeSnac(f.data, s)) {
            Log(Who(c) + ": SNAC shorter than its header ignored (" +
                std::to_string(f.data.size()) + " bytes)");
            return;
        }
        OnSnac(c, s);
        return;
    }
    case kChannelSignOff: CloseConn(c, "the client signed off"); return;
    case kChannelKeepAlive: return;
    default: Log(Who(c) + ": frame on channel " + std::to_string(f.channel) + " ignored");
    }
}

void Server::OnLoginFrame(Conn& c, const Frame& f) {
    if (f.channel == kChannelSignOff) {
        Record(c, f);
        CloseConn(c, "the client signed off");
        return;
    }
    if (f.channel == kChannelSnac) {
        OnLoginSnac(c, f);
        return;
    }
    // The MD5 login starts with a bare version: the requests follow on channel 2.
    if (f.channel != kChannelSignOn || f.data.size() <= 4) {
        Record(c, f);
        if (f.channel != kChannelSignOn && f.channel != kChannelKeepAlive)
            Log(Who(c) + ": frame on channel " + std::to_string(f.channel) + " ignored");
        return;
    }
    Reader r(f.data);
    // Skips the four-byte version that comes before the TLVs.
    r.U32();
    std::vector<Tlv> tlvs = ReadTlvs(r);
    const Tlv* name = FindTlv(tlvs, kTlvScreenName);
    const Tlv* pass = FindTlv(tlvs, kTlvPassword);
    // Has to run before Record, which files the frame under c.uin.
    std::string given = NameConn(c, name);
    Record(c, f);
    if (!r.ok()) Log(Who(c) + ": login request with a cut TLV, read what was there");
    if (c.uin.empty()) Log(Who(c) + ": login request without a UIN");
    const Account* account = accounts_.Find(c.uin);
    // Roasts the stored password and compares that with the received bytes, so the client's value
    // is never turned back into plain text. A missing account or a missing password TLV counts as
    // a mismatch.
    bool passwordOk = account && pass && pass->value == Roast(account->password);
    SendFrame(c, kChannelSignOff, LoginReply(c, given, LoginCode(c, passwordOk)));
    // SendFrame may already have flushed everything while this flag was still unset. The FlushOut
    // below then finds nothing to send and starts the half-close.
    c.closeAfterFlush = true;
    c.closeReason = "login reply sent";
    FlushOut(c);
}

// Returns the given name, cut to 32 bytes, for the reply to echo, and sets c.uin as a side effect.
// A name that is no UIN clears c.uin, so an earlier request on the same connection leaves no old
// name behind.
std::string Server::NameConn(Conn& c, const Tlv* name) {
    std::string given = name ? name->value.substr(0, 32) : std::string();
    // Only a UIN names the connection: anything else would reach the log lines as is.
    c.uin = IsUin(given) ? given : std::string();
    return given;
}

// Picks the reply code, 0 meaning accepted. A forced code for this UIN comes first, then the
// shared fallback entry, and both override even a correct password. Only without them do the
// account lookup and the password check decide.
uint16_t Server::LoginCode(const Conn& c, bool passwordOk) const {
    auto forced = loginErrors_.find(c.uin);
    if (forced == loginErrors_.end()) forced = loginErrors_.find("");
    if (forced != loginErrors_.end()) return forced->second;
    if (!accounts_.Find(c.uin)) return kErrorUnknownUin;
    return passwordOk ? 0 : kErrorWrongPassword;
}

// Builds the TLV block that both login kinds send. It also changes state: a refusal raises the
// failure counter, and an acceptance stores a new cookie that OnBosSignOn will look up. Call it
// once per reply.
std::string Server::LoginReply(Conn& c, const std::string& given, uint16_t code) {
    auto screen = loginNames_.find(c.uin);
    Writer reply;
    reply.Tlv(kTlvScreenName, screen != loginNames_.end() ? screen->second : given);
    if (code) {
        reply.Tlv(kTlvErrorUrl,
                  "http://127.0.0.1/devserver/login-error?code=" + std::to_string(code));
        reply.TlvU16(kTlvErrorCode, code);
        Count(c.uin, &Counters::loginFailures);
        Log(Who(c) + ": login refused with code " + Hex16(code));
    } else {
        std::string cookie = CookieBytes(kCookieBytes);
        if (cookies_.size() >= kMaxCookies) cookies_.erase(cookies_.begin());
        cookies_[cookie] = c.uin;
        // bosPort_ is the port the listener really got, so the address is right even when the
        // kernel chose the port.
        reply.Tlv(kTlvBosAddress, options_.advertisedHost + ":" + std::to_string(bosPort_));
        reply.Tlv(kTlvCookie, cookie);
        Log(Who(c) + ": password accepted, redirected to " + options_.advertisedHost + ":" +
            std::to_string(bosPort_));
    }
    return reply.Take();
}

void Server::OnLoginSnac(Conn& c, const Frame& f) {
    Snac s;
    if (!DecodeSnac(f.data, s)) {
        Record(c, f);
        Log(Who(c) + ": SNAC shorter than its header, signing off");
        SignOffConn(c, kTlvSignOffCode, kSignOffBadData);
        return;
    }
    Reader r(s.body);
    std::vector<Tlv> tlvs = ReadTlvs(r);
    if (s.family == kFamilyLogin && s.subtype == kLoginSubtypeKeyRequest) {
        NameConn(c, FindTlv(tlvs, kTlvScreenName));
        Record(c, f);
        // A fresh key for every request: a digest made for an old one never matches.
        c.md5Key = CookieBytes(kMd5KeyDigits);
        // The cast to unsigned comes before the remainder because char may be signed. Byte 0xFB is
        // 251 and gives digit 1; as a signed -5 it would give '+', which is no digit.
        for (char& ch : c.md5Key) ch = static_cast<char>('0' + static_cast<uint8_t>(ch) % 10);
        Log(Who(c) + ": MD5 key sent" + (c.uin.empty() ? " (no UIN given)" : ""));
        Writer key;
        key.U16(static_cast<uint16_t>(c.md5Key.size())).Bytes(c.md5Key);
        // The request id is echoed so the client can match the reply to its request. The key goes
        // out even for an unknown UIN; the refusal comes with the hashed login.
        SendSnacTo(c, kFamilyLogin, kLoginSubtypeKeyReply, s.requestId, key.str());
        return;
    }
    if (s.family == kFamilyLogin && s.subtype == kLoginSubtypeRequest) {
        std::string given = NameConn(c, FindTlv(tlvs, kTlvScreenName));
        Record(c, f);
        const Tlv* digest = FindTlv(tlvs, kTlvPasswordMd5);
        const Account* account = accounts_.Find(c.uin);
        bool passwordOk = false;
        // Without a key, an account or a digest the password counts as wrong, and LoginCode then
        // chooses the code.
        if (!c.md5Key.empty() && account && digest) {
            bool hashedFirst = FindTlv(tlvs, kTlvPasswordHashedFirst) != nullptr;
            passwordOk = digest->value == Md5Login(c.md5Key, account->password, hashedFirst);
        }
        if (c.md5Key.empty()) Log(Who(c) + ": MD5 login without a key request");
        SendSnacTo(c, kFamilyLogin, kLoginSubtypeReply, s.requestId,
                   LoginReply(c, given, LoginCode(c, passwordOk)));
        c.closeAfterFlush = true;
        c.closeReason = "login reply sent";
        FlushOut(c);
        return;
    }
    Record(c, f);
    // A known family with another subtype gets "not supported", a foreign family "not defined". So
    // 0x0017/0x0004 is answered with 0x0008 and 0x0001/0x0002 with 0x0006. The connection stays
    // open.
    uint16_t error = s.family == kFamilyLogin ? kErrNotSupported : kErrServiceNotDefined;
    Log(Who(c) + ": SNAC " + Hex16(s.family) + "/" + Hex16(s.subtype) +
        " not served by the login service, error " + Hex16(error) + " sent");
    SendSnacTo(c, s.family, kLoginSubtypeError, s.requestId, Writer().U16(error).Take());
}

// Redeems a cookie issued by LoginReply and turns the connection into the session of its UIN. A
// previous session of that UIN is ended first, then the rate levels are filled and the served
// families are announced.
void Server::OnBosSignOn(Conn& c, const Frame& f) {
    Reader r(f.data);
    r.U32();
    std::vector<Tlv> tlvs = ReadTlvs(r);
    const Tlv* cookie = FindTlv(tlvs, kTlvCookie);
    auto it = cookie ? cookies_.find(cookie->value) : cookies_.end();
    if (it == cookies_.end()) {
        // A bare version without a cookie is ignored, and the client may still send its cookie
        // until the handshake limit in Run. A longer frame without a known cookie ends the
        // connection.
        if (f.data.size() > 4 || cookie) {
            Log(Who(c) + ": unknown or already used cookie, signing off");
            SignOffConn(c, kTlvSignOffCode, kSignOffBadCookie);
        }
        return;
    }
    // Copied out before the erase, which invalidates the iterator. The erase is what makes the
    // cookie valid for one sign-on.
    std::string uin = it->second;
    cookies_.erase(it);
    if (Conn* old = SessionOf(uin)) {
        Log(Who(*old) + ": the UIN signed on elsewhere, signing this session off");
        // Set before SignOffConn, because EndSession reads it there and then skips the offline
        // announcement: the UIN is only moving to another connection.
        old->replaced = true;
        SignOffConn(*old, kTlvSignOffCode, kSignOffElsewhere);
    }
    c.uin = uin;
    c.signedOn = true;
    c.signOnTime = static_cast<uint32_t>(time(nullptr));
    // The session keeps its own copy, so a later SetProfile does not change the limits of a
    // running session.
    c.profile = options_.profile;
    uint64_t now = RateNowMs();
    for (const RateClass& rc : c.profile.classes) c.rates[rc.id].Reset(rc, now);
    Count(uin, &Counters::logins);
    Log(Who(c) + ": signed on with the cookie");
    Writer families;
    for (uint16_t fam : kBosFamilies) families.U16(fam);
    // Request id 0, since no client request asked for this list.
    SendSnacTo(c, 0x0001, 0x0003, 0, families.str());
}

}  // namespace devserver
