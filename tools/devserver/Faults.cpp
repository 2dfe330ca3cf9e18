// Faults on demand of the local OSCAR server: dropped and signed-off sessions, silence,
// refused connections, broken frames, login errors, rate notices, server pauses and
// old-style system messages.
#include <cstdlib>

#include "tools/devserver/Charset.h"
#include "tools/devserver/ServerConn.h"

namespace devserver {

namespace {
constexpr uint8_t kBadMarker = 0x2B;
// A held frame announces the longest length a FLAP frame has and sends this much of it.
constexpr uint16_t kHeldLength = 0xFFFF;
constexpr size_t kHeldSent = 100;
constexpr uint64_t kTrickleMs = 1000;
constexpr uint64_t kSlowMs = 3000;

struct StageName {
    const char* name;
    SetupStage stage;
};
// clang-format off
constexpr StageName kStageNames[] = {
    {"login-greeting", SetupStage::kLoginGreeting}, {"login-reply", SetupStage::kLoginReply},
    {"bos-greeting", SetupStage::kBosGreeting},     {"families", SetupStage::kBosFamilies},
    {"rates", SetupStage::kBosRates},               {"list", SetupStage::kBosList},
};
// clang-format on

struct HowName {
    const char* name;
    Misbehaviour how;
    // Set for the manners that rework the data of a login reply and would have no meaning in
    // another frame; ParseStageFault refuses them for other stages.
    bool loginReplyOnly;
};
// clang-format off
constexpr HowName kHowNames[] = {
    {"silent", Misbehaviour::kSilent, false},          {"slow", Misbehaviour::kSlow, false},
    {"trickle", Misbehaviour::kTrickle, false},
    {"hold", Misbehaviour::kHold, false},              {"cut-header", Misbehaviour::kCutHeader, false},
    {"cut-half", Misbehaviour::kCutHalf, false},       {"cut-one", Misbehaviour::kCutOne, false},
    {"empty", Misbehaviour::kEmpty, true},             {"no-cookie", Misbehaviour::kNoCookie, true},
    {"no-address", Misbehaviour::kNoAddress, true},    {"short-error", Misbehaviour::kShortError, true},
    {"tlv-past", Misbehaviour::kTlvPast, true},        {"cookie-past", Misbehaviour::kCookiePast, true},
    {"snac-data", Misbehaviour::kSnacData, true},      {"snac-frame", Misbehaviour::kSnacFrame, true},
};
// clang-format on

// Which stage a frame the server is about to send belongs to; false for none.
bool StageOfFrame(Service service, uint8_t channel, const std::string& data, SetupStage& out) {
    // On the login service a sign-on frame counts as the greeting only with exactly 4 data bytes,
    // and a sign-off frame counts as the reply. On the other service the channel settles the
    // greeting, and the SNAC's family and subtype settle the rest.
    if (service == Service::kLogin) {
        if (channel == kChannelSignOn && data.size() == 4)
            out = SetupStage::kLoginGreeting;
        else if (channel == kChannelSignOff)
            out = SetupStage::kLoginReply;
        else
            return false;
        return true;
    }
    if (channel == kChannelSignOn) {
        out = SetupStage::kBosGreeting;
        return true;
    }
    Snac s;
    if (channel != kChannelSnac || !DecodeSnac(data, s)) return false;
    if (s.family == 0x0001 && s.subtype == 0x0003)
        out = SetupStage::kBosFamilies;
    else if (s.family == 0x0001 && s.subtype == 0x0007)
        out = SetupStage::kBosRates;
    else if (s.family == 0x0013 && s.subtype == 0x0006)
        out = SetupStage::kBosList;
    else
        return false;
    return true;
}

// A login reply rebuilt without the TLVs of one type.
std::string WithoutTlv(const std::string& data, uint16_t type) {
    Reader r(data);
    Writer w;
    for (const Tlv& t : ReadTlvs(r))
        if (t.type != type) w.Tlv(t.type, t.value);
    return w.Take();
}

// Returns the whole TLV, header included, so that results can be joined into a new reply; empty
// when the type is absent.
std::string FirstTlv(const std::string& data, uint16_t type) {
    Reader r(data);
    for (const Tlv& t : ReadTlvs(r))
        if (t.type == type) return Writer().Tlv(t.type, t.value).Take();
    return std::string();
}

}  // namespace

// Both names are looked up before anything is written, so outStage and outHow stay untouched on
// false.
bool ParseStageFault(const std::string& stage, const std::string& how, SetupStage& outStage,
                     Misbehaviour& outHow) {
    const StageName* s = nullptr;
    for (const StageName& row : kStageNames)
        if (stage == row.name) s = &row;
    const HowName* h = nullptr;
    for (const HowName& row : kHowNames)
        if (how == row.name) h = &row;
    if (!s || !h || (h->loginReplyOnly && s->stage != SetupStage::kLoginReply)) return false;
    outStage = s->stage;
    outHow = h->how;
    return true;
}

// A stage holds one fault at most: an earlier entry is removed first, so a new order replaces the
// old count instead of adding to it. With times 0 nothing is put back, which is how a fault is
// cleared.
void Server::SetStageFault(SetupStage stage, Misbehaviour how, unsigned times) {
    for (auto it = stageFaults_.begin(); it != stageFaults_.end();)
        it = it->stage == stage ? stageFaults_.erase(it) : it + 1;
    if (times > 0) stageFaults_.push_back(StageFault{stage, how, times});
    Log("stage fault " + std::string(times > 0 ? "set" : "cleared") + " for stage " +
        std::to_string(static_cast<int>(stage)) + ", " + std::to_string(times) + " time(s)");
}

// Takes a frame that is about to go out. True means that this method has queued or withheld the
// frame itself, so the caller must not send it; false means that the frame is still to be sent,
// with any changes already made in channel and data.
bool Server::ApplyStageFault(Conn& c, uint8_t& channel, std::string& data) {
    SetupStage stage;
    if (!StageOfFrame(c.service, channel, data, stage)) return false;
    auto it = stageFaults_.begin();
    while (it != stageFaults_.end() && it->stage != stage) ++it;
    if (it == stageFaults_.end()) return false;
    Misbehaviour how = it->how;
    // A stored entry has at least one use left, so the count cannot wrap; the entry goes with its
    // last use. The manner was copied out above because erasing invalidates the iterator.
    if (--it->times == 0) stageFaults_.erase(it);
    Log(Who(c) + ": stage fault " + std::to_string(static_cast<int>(how)) + " at stage " +
        std::to_string(static_cast<int>(stage)));

    std::string frame = EncodeFrame(channel, c.sequence++, data);
    size_t dataLength = frame.size() - 6;
    switch (how) {
    case Misbehaviour::kSilent: c.stalled = c.holdOpen = true; return true;
    case Misbehaviour::kSlow:
        c.pending.push_back(Outgoing{NowMs() + kSlowMs, frame});
        c.pendingBytes += frame.size();
        return true;
    case Misbehaviour::kTrickle: {
        // The first byte is due now and each further one a second later, so a 10-byte frame takes
        // 9 seconds to complete. pendingBytes grows once, by the whole frame, after the loop.
        uint64_t at = NowMs();
        for (size_t i = 0; i < frame.size(); ++i, at += kTrickleMs)
            c.pending.push_back(Outgoing{at, frame.substr(i, 1)});
        c.pendingBytes += frame.size();
        c.stalled = c.holdOpen = true;
        return true;
    }
    case Misbehaviour::kHold: {
        // Builds 106 bytes, a header that announces 65535 and 100 of data, so the receiver is left
        // waiting for the rest. The real frame's sequence number and up to 100 of its data bytes
        // are copied in; a 4-byte greeting is followed by 96 zeros.
        std::string held = EncodeFrame(channel, 0, std::string(kHeldSent, '\0'));
        held[2] = frame[2];
        held[3] = frame[3];
        held[4] = static_cast<char>(kHeldLength >> 8);
        held[5] = static_cast<char>(kHeldLength & 0xFF);
        if (dataLength > 0)
            held.replace(6, std::min(kHeldSent, dataLength), frame, 6,
                         std::min(kHeldSent, dataLength));
        QueueBytes(c, held);
        c.stalled = c.holdOpen = true;
        return true;
    }
    case Misbehaviour::kCutHeader:
    case Misbehaviour::kCutHalf:
    case Misbehaviour::kCutOne: {
        // With 4 data bytes the frame is 10 long: cut-header keeps 6, cut-half 8 and cut-one 9.
        size_t keep = how == Misbehaviour::kCutHeader ? 6
                      : how == Misbehaviour::kCutHalf ? 6 + dataLength / 2
                                                      : frame.size() - 1;
        QueueBytes(c, frame.substr(0, keep));
        c.stalled = true;
        c.closeAfterFlush = true;
        c.closeReason = "cut frame sent on demand";
        FlushOut(c);
        return true;
    }
    case Misbehaviour::kEmpty: data.clear(); break;
    case Misbehaviour::kNoCookie: data = WithoutTlv(data, 0x0006); break;
    case Misbehaviour::kNoAddress: data = WithoutTlv(data, 0x0005); break;
    case Misbehaviour::kShortError:
        // The error TLV states length 1 and carries one byte, too short for a 16-bit code. TLV
        // 0x0001 stays in front as it was.
        data = FirstTlv(data, 0x0001) + Writer().U16(0x0008).U16(1).U8(5).Take();
        break;
    case Misbehaviour::kTlvPast:
        // Length 64 is announced but only the 9 bytes of the address follow, so a TLV walk runs
        // past the end; ReadTlvs would stop there with ok() false.
        data = FirstTlv(data, 0x0001) + Writer().U16(0x0005).U16(64).Bytes("127.0.0.1").Take();
        break;
    case Misbehaviour::kCookiePast:
        data = FirstTlv(data, 0x0001) + FirstTlv(data, 0x0005) +
               Writer().U16(0x0006).U16(256).Bytes(std::string(10, 'c')).Take();
        break;
    // Only the contents turn into a SNAC here; the channel stays that of the reply, while the next
    // case changes the channel too.
    case Misbehaviour::kSnacData: data = EncodeSnac(0x0017, 0x0003, 0, data); break;
    case Misbehaviour::kSnacFrame:
        channel = kChannelSnac;
        data = EncodeSnac(0x0004, 0x0007, 0, data);
        break;
    }
    // The sequence number taken above goes to the changed frame.
    --c.sequence;
    return false;
}

bool Server::DropSession(const std::string& uin) {
    Conn* c = SessionOf(uin);
    if (!c) return false;
    CloseConn(*c, "dropped on demand");
    return true;
}

bool Server::SignOff(const std::string& uin, uint16_t code) {
    Conn* c = SessionOf(uin);
    if (!c) return false;
    Log(Who(*c) + ": signed off on demand with code " + std::to_string(code));
    SignOffConn(*c, kTlvSignOffCode, code);
    return true;
}

void Server::SetSilent(bool on, const std::string& uin) {
    if (uin.empty())
        silentAll_ = on;
    else if (on)
        silentUins_.insert(uin);
    else
        silentUins_.erase(uin);
    Log(std::string("silence ") + (on ? "on" : "off") +
        (uin.empty() ? " for every connection" : " for " + uin));
}

void Server::SetUnlimited(bool on, const std::string& uin) {
    if (on)
        unlimitedUins_.insert(uin);
    else
        unlimitedUins_.erase(uin);
    Log("rate limits " + std::string(on ? "off" : "on") + " for " + uin);
}

// Refusing closes the listener rather than turning clients away one by one, so lifting it means
// listening again, which can fail. That is the only path to false.
bool Server::SetRefuse(bool on, Service service) {
    const char* name = service == Service::kLogin ? "login" : "bos";
    if (on) {
        CloseListener(service);
        Log(std::string(name) + " service refuses connections");
        return true;
    }
    std::string error;
    if (!OpenListener(service, error)) {
        Log(std::string(name) + " service could not listen again: " + error);
        return false;
    }
    Log(std::string(name) + " service accepts connections again");
    return true;
}

bool Server::SendBadMarker(const std::string& uin) {
    Conn* c = SessionOf(uin);
    if (!c) return false;
    // The frame takes a sequence number and is complete apart from its first byte, which is
    // overwritten after encoding because EncodeFrame always writes the right marker. It then goes
    // to QueueBytes as raw bytes.
    std::string frame = EncodeFrame(kChannelSnac, c->sequence++, EncodeSnac(0x0001, 0x000F, 0, ""));
    frame[0] = static_cast<char>(kBadMarker);
    Log(Who(*c) + ": frame with a bad start marker sent on demand");
    QueueBytes(*c, frame);
    return true;
}

bool Server::SendTruncatedSnac(const std::string& uin, size_t bytes) {
    Conn* c = SessionOf(uin);
    if (!c) return false;
    Writer block;
    block.U8(0x05).U8(0x01).U16(1).U8(1).U8(0x01).U8(0x01).U16(4 + 9).U16(0).U16(0).Bytes(
        "truncated");
    Writer body;
    body.Bytes(RandomBytes(8)).U16(1).U8(1).Bytes("1").U16(0).U16(0).Tlv(0x0002, block.str());
    std::string snac = EncodeSnac(0x0004, 0x0007, 0, body.str());
    // The uncut SNAC is 52 bytes; a smaller count cuts it, and a larger one leaves it whole. The
    // cut comes before framing, so SendFrame gets the short SNAC as its data and only the contents
    // are broken.
    if (bytes < snac.size()) snac.resize(bytes);
    Log(Who(*c) + ": truncated SNAC of " + std::to_string(snac.size()) + " bytes sent on demand");
    SendFrame(*c, kChannelSnac, snac);
    return true;
}

// Queues raw bytes with no frame around them, so no sequence number is used up.
bool Server::SendGarbage(const std::string& uin, size_t bytes) {
    Conn* c = SessionOf(uin);
    if (!c) return false;
    Log(Who(*c) + ": " + std::to_string(bytes) + " random bytes sent on demand");
    std::string junk = RandomBytes(bytes);
    // Never the start marker first: the client must see a broken stream at once.
    if (!junk.empty() && static_cast<uint8_t>(junk[0]) == kFlapMarker) junk[0] = 0x00;
    QueueBytes(*c, junk);
    return true;
}

// An error for every UIN is stored under the empty string, next to the ones for single UINs. Code
// 0 removes: with a UIN just that entry, without one the whole map, single UINs included.
void Server::SetLoginError(uint16_t code, const std::string& uin) {
    if (code)
        loginErrors_[uin] = code;
    else if (uin.empty())
        loginErrors_.clear();
    else
        loginErrors_.erase(uin);
    Log("login error " + (code ? Hex16(code) : std::string("off")) +
        (uin.empty() ? std::string(" for every UIN") : " for " + uin));
}

void Server::SetLoginScreenName(const std::string& uin, const std::string& name) {
    if (name.empty())
        loginNames_.erase(uin);
    else
        loginNames_[uin] = name;
}

bool Server::SendRateNotice(const std::string& uin, uint16_t code, uint16_t classId,
                            int64_t level) {
    Conn* c = SessionOf(uin);
    const RateClass* rc = c ? c->profile.Find(classId) : nullptr;
    if (!rc) return false;
    Writer w;
    w.U16(code);
    // The client reads the record of code 8 at offset 12.
    if (code == 8) w.Bytes(std::string(10, '\0'));
    // For code 8 the two code bytes and the ten zeros put the record at 12; for other codes it
    // starts at 2.
    w.Bytes(RateRecord(*c, *rc, level));
    Log(Who(*c) + ": rate notice " + Hex16(code) + " for class " + std::to_string(classId) +
        " sent on demand");
    SendSnacTo(*c, 0x0001, 0x000A, 0, w.str());
    return true;
}

bool Server::SendServerPause(const std::string& uin) {
    Conn* c = SessionOf(uin);
    if (!c) return false;
    Log(Who(*c) + ": server pause sent on demand");
    SendSnacTo(*c, 0x0001, 0x000B, 0, "");
    return true;
}

bool Server::SendSystemMessage(const std::string& from, const std::string& to, uint8_t type,
                               const std::string& text) {
    Conn* t = SessionOf(to);
    if (!t || !IsUin(from)) return false;
    // The sender need not be on-line; only the receiver must have a session. UserInfoOffline
    // supplies the user block when the sender has none.
    const Conn* sender = SessionOf(from);
    Writer w;
    w.Bytes(RandomBytes(8)).U16(4);
    w.Bytes(sender ? UserInfo(*sender) : UserInfoOffline(from));
    Writer old;
    // This inner block is little-endian, unlike the fields around it: the UIN as a 32-bit number,
    // the type, a zero byte, then the text length. UIN 1000 goes out as E8 03 00 00.
    old.U32LE(static_cast<uint32_t>(std::strtoull(from.c_str(), nullptr, 10))).U8(type).U8(0);
    old.U16LE(static_cast<uint16_t>(text.size())).Bytes(text);
    w.Tlv(0x0005, old.str());
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", type);
    Log(Who(*t) + ": system message type " + buf + " from " + from + " \"" + Cp1251ToUtf8(text) +
        "\" sent on demand");
    SendSnacTo(*t, 0x0004, 0x0007, 0, w.str());
    return true;
}

// The body goes out as given, with no check here that it suits the family and subtype.
bool Server::SendSnac(const std::string& uin, uint16_t family, uint16_t subtype, uint32_t requestId,
                      const std::string& body) {
    Conn* c = SessionOf(uin);
    if (!c) return false;
    SendSnacTo(*c, family, subtype, requestId, body);
    return true;
}

}  // namespace devserver
