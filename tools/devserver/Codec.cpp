// Bounds-checked wire reading and the frame writer of the local OSCAR server.
#include "tools/devserver/Codec.h"

#include <cstdio>
#include <cstring>

namespace devserver {

namespace {
constexpr uint8_t kRoastTable[16] = {0xF3, 0x26, 0x81, 0xC4, 0x39, 0x86, 0xDB, 0x92,
                                     0x71, 0xA3, 0xB9, 0xE6, 0x53, 0x7A, 0x95, 0x7C};
constexpr size_t kMaxFrameData = 0xFFFF;
}  // namespace

// A null pointer gives an empty reader whatever size is passed, so the first read of a byte from
// it fails in Need instead of touching memory.
Reader::Reader(const void* data, size_t size)
    : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}

Reader::Reader(const std::string& bytes) : Reader(bytes.data(), bytes.size()) {}

// Gate for each read. A failure clears ok_ for good, so a caller can do a run of reads and test
// ok() once at the end. A failed read leaves pos_ where it was.
bool Reader::Need(size_t n) {
    // Comparing with the bytes left, not with pos_ + n, keeps a huge n from wrapping round; pos_
    // never exceeds size_, so the subtraction cannot wrap either.
    if (!ok_ || n > size_ - pos_) {
        ok_ = false;
        return false;
    }
    return true;
}

uint8_t Reader::U8() {
    if (!Need(1)) return 0;
    return data_[pos_++];
}

uint16_t Reader::U16() {
    if (!Need(2)) return 0;
    uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
}

uint32_t Reader::U32() {
    if (!Need(4)) return 0;
    uint32_t v = (uint32_t(data_[pos_]) << 24) | (uint32_t(data_[pos_ + 1]) << 16) |
                 (uint32_t(data_[pos_ + 2]) << 8) | uint32_t(data_[pos_ + 3]);
    pos_ += 4;
    return v;
}

uint16_t Reader::U16LE() {
    if (!Need(2)) return 0;
    uint16_t v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}

uint32_t Reader::U32LE() {
    if (!Need(4)) return 0;
    uint32_t v = uint32_t(data_[pos_]) | (uint32_t(data_[pos_ + 1]) << 8) |
                 (uint32_t(data_[pos_ + 2]) << 16) | (uint32_t(data_[pos_ + 3]) << 24);
    pos_ += 4;
    return v;
}

std::string Reader::Bytes(size_t n) {
    if (!Need(n)) return std::string();
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
}

Reader Reader::Sub(size_t n) {
    if (!Need(n)) {
        // The failure shows in both readers: Need has cleared ok_ in this one, and the returned
        // one is empty with ok_ false, so a walk over it stops at once.
        Reader bad(nullptr, 0);
        bad.ok_ = false;
        return bad;
    }
    Reader sub(data_ + pos_, n);
    pos_ += n;
    return sub;
}

void Reader::Skip(size_t n) {
    if (Need(n)) pos_ += n;
}

std::string Reader::Rest() { return Bytes(Left()); }

Writer& Writer::U8(uint8_t v) {
    buf_.push_back(static_cast<char>(v));
    return *this;
}

Writer& Writer::U16(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    return U8(static_cast<uint8_t>(v));
}

Writer& Writer::U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    return U16(static_cast<uint16_t>(v));
}

Writer& Writer::U16LE(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    return U8(static_cast<uint8_t>(v >> 8));
}

Writer& Writer::U32LE(uint32_t v) {
    U16LE(static_cast<uint16_t>(v));
    return U16LE(static_cast<uint16_t>(v >> 16));
}

Writer& Writer::Bytes(const std::string& b) {
    buf_ += b;
    return *this;
}

Writer& Writer::Bytes(const void* p, size_t n) {
    buf_.append(static_cast<const char*>(p), n);
    return *this;
}

Writer& Writer::Tlv(uint16_t type, const std::string& value) {
    U16(type);
    U16(static_cast<uint16_t>(value.size()));
    return Bytes(value.data(), value.size() > 0xFFFF ? 0xFFFF : value.size());
}

Writer& Writer::TlvU16(uint16_t type, uint16_t value) { return U16(type).U16(2).U16(value); }

Writer& Writer::TlvU32(uint16_t type, uint32_t value) { return U16(type).U16(4).U32(value); }

// The flags go on the wire before the request id, though the parameters come in the other order.
// The fields add up to kSnacHeader, 10 bytes.
Writer& Writer::SnacHeader(uint16_t family, uint16_t subtype, uint32_t requestId, uint16_t flags) {
    return U16(family).U16(subtype).U16(flags).U32(requestId);
}

std::vector<Tlv> ReadTlvs(Reader& r) {
    std::vector<Tlv> out;
    while (r.ok() && !r.AtEnd()) {
        Tlv t;
        t.type = r.U16();
        uint16_t len = r.U16();
        t.value = r.Bytes(len);
        // A TLV cut short is dropped, while the complete ones before it are returned; the caller
        // learns of the cut from r.ok().
        if (!r.ok()) break;
        out.push_back(std::move(t));
    }
    return out;
}

// Stops after count TLVs and leaves r at the byte behind them, so fields that follow can be read.
// With fewer TLVs present the next read fails and clears ok().
std::vector<Tlv> ReadTlvs(Reader& r, size_t count) {
    std::vector<Tlv> out;
    for (size_t i = 0; i < count && r.ok(); ++i) {
        Tlv t;
        t.type = r.U16();
        uint16_t len = r.U16();
        t.value = r.Bytes(len);
        if (!r.ok()) break;
        out.push_back(std::move(t));
    }
    return out;
}

// Gives the first match when a type occurs twice. The pointer goes into tlvs, so the vector must
// outlive it and stay unchanged.
const Tlv* FindTlv(const std::vector<Tlv>& tlvs, uint16_t type) {
    for (const Tlv& t : tlvs)
        if (t.type == type) return &t;
    return nullptr;
}

std::string EncodeFrame(uint8_t channel, uint16_t sequence, const std::string& data) {
    size_t n = data.size() > kMaxFrameData ? kMaxFrameData : data.size();
    Writer w;
    w.U8(kFlapMarker).U8(channel).U16(sequence).U16(static_cast<uint16_t>(n));
    w.Bytes(data.data(), n);
    return w.Take();
}

// The fields are written before the check, so after false out may hold part of a header; its body
// is then untouched.
bool DecodeSnac(const std::string& data, Snac& out) {
    Reader r(data);
    out.family = r.U16();
    out.subtype = r.U16();
    out.flags = r.U16();
    out.requestId = r.U32();
    if (!r.ok()) return false;
    out.body = r.Rest();
    return true;
}

std::string EncodeSnac(uint16_t family, uint16_t subtype, uint32_t requestId,
                       const std::string& body, uint16_t flags) {
    Writer w;
    w.SnacHeader(family, subtype, requestId, flags).Bytes(body);
    return w.Take();
}

void FrameSplitter::Feed(const void* data, size_t n) {
    if (bad_ || n == 0) return;
    // Drops the consumed bytes only once they make up half of the buffer, so the rest is not moved
    // for each frame: with 1000 bytes held, pos_ at 300 waits and pos_ at 500 erases.
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    buf_.append(static_cast<const char*>(data), n);
}

// Gives one frame per call, so callers repeat it after Feed until it stops returning kFrame; out
// is changed only in that case.
FrameSplitter::Result FrameSplitter::Next(Frame& out) {
    if (bad_) return kBadMarker;
    size_t avail = buf_.size() - pos_;
    if (avail == 0) return kNeedMore;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(buf_.data()) + pos_;
    if (p[0] != kFlapMarker) {
        bad_ = true;
        buf_.clear();
        pos_ = 0;
        return kBadMarker;
    }
    if (avail < kFlapHeader) return kNeedMore;
    // Bytes 4 and 5 hold the big-endian data length: 00 04 means that 10 bytes must be buffered
    // before the frame is cut out.
    size_t len = (size_t(p[4]) << 8) | p[5];
    if (avail < kFlapHeader + len) return kNeedMore;
    out.channel = p[1];
    out.sequence = static_cast<uint16_t>((p[2] << 8) | p[3]);
    out.data.assign(reinterpret_cast<const char*>(p + kFlapHeader), len);
    pos_ += kFlapHeader + len;
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    }
    return kFrame;
}

// XOR undoes itself, so the same call turns a roasted password back into plain text. The table
// repeats after 16 bytes.
std::string Roast(const std::string& password) {
    std::string out(password);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(static_cast<uint8_t>(out[i]) ^ kRoastTable[i % 16]);
    return out;
}

std::string Hex16(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

std::string HexBytes(const std::string& bytes, size_t limit) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", static_cast<uint8_t>(bytes[i]));
        if (i) out += ' ';
        out += buf;
    }
    // With limit 2, the bytes 01 02 03 come out as "01 02 ...".
    if (bytes.size() > limit) out += " ...";
    return out;
}

}  // namespace devserver
