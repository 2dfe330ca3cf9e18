// The local OSCAR server's own wire codec: bounds-checked reading of FLAP frames, SNACs
// and TLVs, and the writer that builds them. Deliberately independent of the client's
// engine so that a mistake in one cannot hide in the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devserver {

constexpr uint8_t kFlapMarker = 0x2A;
constexpr size_t kFlapHeader = 6;
constexpr size_t kSnacHeader = 10;

enum FlapChannel : uint8_t {
    kChannelSignOn = 1,
    kChannelSnac = 2,
    kChannelError = 3,
    kChannelSignOff = 4,
    kChannelKeepAlive = 5,
};

// Reads big- and little-endian numbers and byte runs from a buffer it does not own.
// A read past the end yields zeros (or an empty run) and clears ok(); nothing is ever
// read outside [data, data + size).
class Reader {
public:
    Reader(const void* data, size_t size);
    explicit Reader(const std::string& bytes);
    // A reader over a temporary would outlive its bytes.
    explicit Reader(std::string&&) = delete;
    explicit Reader(const std::string&&) = delete;

    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    uint16_t U16LE();
    uint32_t U32LE();
    std::string Bytes(size_t n);
    // A sub-reader over the next n bytes (fails like Bytes when they are not there).
    Reader Sub(size_t n);
    void Skip(size_t n);

    size_t Left() const { return size_ - pos_; }
    size_t Pos() const { return pos_; }
    bool ok() const { return ok_; }
    bool AtEnd() const { return pos_ == size_; }
    std::string Rest();

private:
    bool Need(size_t n);
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Appends big-endian (and, where named, little-endian) fields to a byte string.
class Writer {
public:
    Writer& U8(uint8_t v);
    Writer& U16(uint16_t v);
    Writer& U32(uint32_t v);
    Writer& U16LE(uint16_t v);
    Writer& U32LE(uint32_t v);
    Writer& Bytes(const std::string& b);
    Writer& Bytes(const void* p, size_t n);
    Writer& Tlv(uint16_t type, const std::string& value);
    Writer& TlvU16(uint16_t type, uint16_t value);
    Writer& TlvU32(uint16_t type, uint32_t value);
    // Family, subtype, flags 0, request id.
    Writer& SnacHeader(uint16_t family, uint16_t subtype, uint32_t requestId, uint16_t flags = 0);

    const std::string& str() const { return buf_; }
    std::string Take() { return std::move(buf_); }
    size_t size() const { return buf_.size(); }

private:
    std::string buf_;
};

struct Tlv {
    uint16_t type = 0;
    std::string value;
};

// Reads TLVs to the end of the reader; a TLV that runs past the end stops the walk and
// clears ok() on the reader.
std::vector<Tlv> ReadTlvs(Reader& r);
std::vector<Tlv> ReadTlvs(Reader& r, size_t count);
const Tlv* FindTlv(const std::vector<Tlv>& tlvs, uint16_t type);

struct Frame {
    uint8_t channel = 0;
    uint16_t sequence = 0;
    std::string data;
};

// Whole frame bytes: marker, channel, sequence, length, data (data is cut at 65535 bytes).
std::string EncodeFrame(uint8_t channel, uint16_t sequence, const std::string& data);

struct Snac {
    uint16_t family = 0;
    uint16_t subtype = 0;
    uint16_t flags = 0;
    uint32_t requestId = 0;
    std::string body;
};

// False when the data is shorter than a SNAC header.
bool DecodeSnac(const std::string& data, Snac& out);
std::string EncodeSnac(uint16_t family, uint16_t subtype, uint32_t requestId,
                       const std::string& body, uint16_t flags = 0);

// Collects bytes from a stream and cuts them into frames. It holds at most one frame
// plus the bytes of the read that completed it, so it stays bounded whatever the peer
// sends. A byte where a start marker must stand makes it fail for good.
class FrameSplitter {
public:
    enum Result { kFrame, kNeedMore, kBadMarker };
    void Feed(const void* data, size_t n);
    Result Next(Frame& out);
    size_t Buffered() const { return buf_.size() - pos_; }

private:
    std::string buf_;
    size_t pos_ = 0;
    bool bad_ = false;
};

// The password roasting of the channel-1 login: XOR with the login service's table.
std::string Roast(const std::string& password);

// "0x%04X" for log lines.
std::string Hex16(uint16_t v);
std::string HexBytes(const std::string& bytes, size_t limit = 64);

}  // namespace devserver
