// The decoder of the test suite: its own small reader, independent of the engine's code,
// so that a fault in the engine's formats cannot hide itself in the tests.
#include "support/PacketDecoder.h"

#include <algorithm>

#include "runtime/Codepage.h"

namespace vorbel {
namespace test {

namespace {

// A bounds-checked cursor over bytes it does not own, so the buffer must outlive it. A read that
// fails leaves both the position and the target untouched, and pos_ never passes n_, which keeps
// Left() from wrapping.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    size_t Left() const { return n_ - pos_; }
    bool U8(uint8_t* v) {
        if (Left() < 1) return false;
        *v = p_[pos_++];
        return true;
    }
    // Numbers are big-endian: the bytes 01 2C give 300.
    bool U16(uint16_t* v) {
        if (Left() < 2) return false;
        *v = static_cast<uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    // Each high byte is widened before its shift; as a plain int, a first byte of 0x80 or more
    // would be shifted into the sign bit.
    bool U32(uint32_t* v) {
        if (Left() < 4) return false;
        *v = static_cast<uint32_t>(p_[pos_]) << 24 | static_cast<uint32_t>(p_[pos_ + 1]) << 16 |
             static_cast<uint32_t>(p_[pos_ + 2]) << 8 | p_[pos_ + 3];
        pos_ += 4;
        return true;
    }
    bool Bytes(size_t n, std::vector<uint8_t>* out) {
        if (Left() < n) return false;
        out->assign(p_ + pos_, p_ + pos_ + n);
        pos_ += n;
        return true;
    }
    std::vector<uint8_t> Rest() {
        std::vector<uint8_t> out(p_ + pos_, p_ + n_);
        pos_ = n_;
        return out;
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

// Returns false so that a caller can record the reason and leave in one statement.
bool Fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
}

}  // namespace

bool DecodeFrames(const std::vector<uint8_t>& bytes, std::vector<DecodedFrame>* frames,
                  std::string* error) {
    frames->clear();
    Reader r(bytes.data(), bytes.size());
    // Runs until no byte is left, so stray bytes after a frame are read as another header and
    // fail. Empty input succeeds with no frames.
    while (r.Left() > 0) {
        uint8_t start = 0;
        DecodedFrame frame;
        uint16_t length = 0;
        // The six header bytes are read before the marker is checked, so a short tail is reported
        // as a cut header whatever its first byte is.
        if (!r.U8(&start) || !r.U8(&frame.channel) || !r.U16(&frame.sequence) || !r.U16(&length))
            return Fail(error, "stream ends inside a FLAP header");
        if (start != 0x2A) return Fail(error, "FLAP start marker is not 0x2A");
        // For 2A 02 00 01 00 03 the length is 3, so the frame takes nine bytes of the stream in
        // all.
        if (!r.Bytes(length, &frame.data)) return Fail(error, "stream ends inside FLAP data");
        frames->push_back(std::move(frame));
    }
    return true;
}

bool DecodeFrame(const std::vector<uint8_t>& bytes, DecodedFrame* frame, std::string* error) {
    std::vector<DecodedFrame> frames;
    if (!DecodeFrames(bytes, &frames, error)) return false;
    // Empty input also ends here, with zero frames. The caller's frame is written only on success.
    if (frames.size() != 1) return Fail(error, "not exactly one frame");
    *frame = frames[0];
    return true;
}

bool DecodeSnac(const DecodedFrame& frame, DecodedSnac* snac, std::string* error) {
    if (frame.channel != 2) return Fail(error, "not a channel-2 frame");
    Reader r(frame.data.data(), frame.data.size());
    // The reads run in wire order and stop at the first that fails, so the fields before it may
    // already be set when this returns false.
    if (!r.U16(&snac->family) || !r.U16(&snac->subtype) || !r.U16(&snac->flags) ||
        !r.U32(&snac->requestId))
        return Fail(error, "frame shorter than a SNAC header");
    snac->body = r.Rest();
    return true;
}

// Peels the layers from outside in: frame, SNAC, ICBM header, message block, then the two
// fragments inside it. After a failure icbm holds whatever was decoded up to that point.
bool DecodeIcbm(const std::vector<uint8_t>& frameBytes, DecodedIcbm* icbm, std::string* error) {
    DecodedFrame frame;
    if (!DecodeFrame(frameBytes, &frame, error)) return false;
    if (!DecodeSnac(frame, &icbm->snac, error)) return false;
    if (icbm->snac.family != 4 || icbm->snac.subtype != 6) return Fail(error, "not SNAC 4/6");
    const std::vector<uint8_t>& body = icbm->snac.body;
    Reader r(body.data(), body.size());
    std::vector<uint8_t> cookie, recipient;
    uint8_t nameLength = 0;
    if (!r.Bytes(8, &cookie) || !r.U16(&icbm->channel) || !r.U8(&nameLength) ||
        !r.Bytes(nameLength, &recipient))
        return Fail(error, "ICBM header cut short");
    // The read of exactly 8 bytes succeeded above, so the copy fits the 8-byte array.
    std::copy(cookie.begin(), cookie.end(), icbm->cookie.begin());
    icbm->recipient.assign(recipient.begin(), recipient.end());
    uint16_t tlvType = 0, tlvLength = 0;
    if (!r.U16(&tlvType) || !r.U16(&tlvLength)) return Fail(error, "no message block TLV");
    if (tlvType != 2) return Fail(error, "first TLV is not the message block 0x0002");
    std::vector<uint8_t> block;
    if (!r.Bytes(tlvLength, &block)) return Fail(error, "message block longer than the SNAC");
    // Bytes after the block are kept and not judged; a test that expects none must check this
    // itself.
    icbm->trailing = r.Rest();

    Reader b(block.data(), block.size());
    uint8_t id = 0, version = 0;
    uint16_t length = 0;
    if (!b.U8(&id) || !b.U8(&version) || !b.U16(&length) || id != 5 || version != 1 ||
        !b.Bytes(length, &icbm->capabilities))
        return Fail(error, "bad capabilities fragment");
    if (!b.U8(&id) || !b.U8(&version) || !b.U16(&length) || id != 1 || version != 1)
        return Fail(error, "bad text fragment header");
    // The length covers charset and subset (4 bytes) plus the text, so "hello" needs 9. The lower
    // bound keeps length - 4u from wrapping, and the equality allows nothing after the text in the
    // block.
    if (length < 4 || b.Left() != length) return Fail(error, "text fragment length disagrees");
    std::vector<uint8_t> text;
    if (!b.U16(&icbm->charset) || !b.U16(&icbm->subset) || !b.Bytes(length - 4u, &text))
        return Fail(error, "text fragment cut short");
    icbm->text.assign(text.begin(), text.end());
    return true;
}

// Most significant byte first, high half before low: 0x01020304 and 0x05060708 give 01 02 03 04 05
// 06 07 08, comparable with DecodedIcbm::cookie.
std::array<uint8_t, 8> CookieBytes(uint32_t high, uint32_t low) {
    return {static_cast<uint8_t>(high >> 24), static_cast<uint8_t>(high >> 16),
            static_cast<uint8_t>(high >> 8),  static_cast<uint8_t>(high),
            static_cast<uint8_t>(low >> 24),  static_cast<uint8_t>(low >> 16),
            static_cast<uint8_t>(low >> 8),   static_cast<uint8_t>(low)};
}

std::vector<QueuedPacket> QueuedPackets(DGManager& manager) { return manager.SnapshotQueue(); }

std::string TextAsCp1251(const DecodedIcbm& icbm) {
    constexpr uint16_t kUcs2 = 0x0002;
    if (icbm.charset != kUcs2) return icbm.text;
    std::string text;
    // Takes two bytes at a time and drops an odd last one: 5 bytes give 2 characters.
    for (size_t k = 0; k + 1 < icbm.text.size(); k += 2) {
        // The casts stop a byte of 0x80 or more from being sign-extended where char is signed. The
        // bytes 04 1F make 0x041F.
        char32_t code = static_cast<unsigned char>(icbm.text[k]) << 8 |
                        static_cast<unsigned char>(icbm.text[k + 1]);
        // Set beforehand because the result of the conversion is not checked: byte has a defined
        // value even if the call leaves it alone.
        char byte = kCp1251Unknown;
        UnicodeToCp1251(code, byte);
        text.push_back(byte);
    }
    return text;
}

}  // namespace test
}  // namespace vorbel
