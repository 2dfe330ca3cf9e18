// Decodes the bytes the engine would send: FLAP frames, SNAC headers and ICBM message sends,
// checked field by field (every length must agree with what follows), so that tests assert
// on the real bytes that leave, from the outgoing queue or from a loopback peer.
//
//   auto packets = vorbel::test::QueuedPackets(*lpdgManager);
//   vorbel::test::DecodedIcbm msg;
//   ASSERT_TRUE(vorbel::test::DecodeIcbm(packets[0].vBytes, &msg));
//   EXPECT_EQ(msg.recipient, "100002");
//   EXPECT_EQ(msg.text, "hello");
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "oscar/DGManager.h"

namespace vorbel {
namespace test {

struct DecodedFrame {
    uint8_t channel = 0;
    uint16_t sequence = 0;
    std::vector<uint8_t> data;  // exactly the length the header gives
};

struct DecodedSnac {
    uint16_t family = 0;
    uint16_t subtype = 0;
    uint16_t flags = 0;
    uint32_t requestId = 0;
    std::vector<uint8_t> body;  // after the 10-byte header
};

// An ICBM send (0x0004/0x0006, channel 1) as this client writes it.
struct DecodedIcbm {
    DecodedSnac snac;
    std::array<uint8_t, 8> cookie{};
    uint16_t channel = 0;
    std::string recipient;
    std::vector<uint8_t> capabilities;  // the 0x05 fragment's bytes
    uint16_t charset = 0;
    uint16_t subset = 0;
    std::string text;               // the text bytes, unconverted
    std::vector<uint8_t> trailing;  // bytes after the message block TLV (none expected)
};

// The ICBM's text as the recipient's client reads it, in CP1251: the bytes themselves, or
// for character set 2 the UCS-2 text converted back ('?' where CP1251 has no form).
std::string TextAsCp1251(const DecodedIcbm& icbm);

// Splits a byte stream into whole frames. False (with a reason) when a frame does not start
// with 0x2A or the stream ends inside a frame; the frames before that are still returned.
bool DecodeFrames(const std::vector<uint8_t>& bytes, std::vector<DecodedFrame>* frames,
                  std::string* error = nullptr);
// One frame, which must be the whole of bytes.
bool DecodeFrame(const std::vector<uint8_t>& bytes, DecodedFrame* frame,
                 std::string* error = nullptr);
// The SNAC of a channel-2 frame.
bool DecodeSnac(const DecodedFrame& frame, DecodedSnac* snac, std::string* error = nullptr);
// A whole frame holding an ICBM send; every length inside must be consistent.
bool DecodeIcbm(const std::vector<uint8_t>& frameBytes, DecodedIcbm* icbm,
                std::string* error = nullptr);

// The 8 cookie bytes of the two halves the client writes.
std::array<uint8_t, 8> CookieBytes(uint32_t high, uint32_t low);

// Copies of the packets waiting in the engine's outgoing queue, in queue order.
std::vector<QueuedPacket> QueuedPackets(DGManager& manager);

}  // namespace test
}  // namespace vorbel
