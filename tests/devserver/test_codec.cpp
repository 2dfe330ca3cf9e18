// The local server's own codec: bounds-checked reads, frame splitting of a byte stream
// cut anywhere, the roasting table and the charset tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/devserver/Charset.h"
#include "tools/devserver/Codec.h"

using namespace devserver;

namespace {

// Feeds hand-built byte strings to the readers, frame splitter, roasting and charset converters
// and compares the results with literal bytes. Readers and splitters keep a failure once they have
// met one, so a case that needs a clean start builds a new object, while the failure cases go on
// using the spoilt one. This helper takes ints, so zero bytes stay in the string and values above
// 0x7F need no casts at the call.
std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

TEST(DevserverCodec, ReaderNeverReadsPastTheEnd) {
    std::string data = Bytes({0x12, 0x34, 0x56});
    Reader r(data);
    EXPECT_EQ(r.U16(), 0x1234);
    EXPECT_EQ(r.U16(), 0);  // one byte left: fails, yields 0
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.U8(), 0);  // stays failed
    EXPECT_EQ(r.Bytes(1), "");

    // A new reader is needed because the first one stays failed. The same bytes 12 34 now read low
    // byte first and give 0x3412.
    Reader le(data);
    EXPECT_EQ(le.U16LE(), 0x3412);
    Reader sub = Reader(data).Sub(4);
    EXPECT_FALSE(sub.ok());
    EXPECT_EQ(sub.Left(), 0u);
}

TEST(DevserverCodec, TlvWalkStopsAtACutTlv) {
    // The first TLV is whole. The second declares type 2 and length 9 but carries one byte, so the
    // walk keeps only the first and leaves the reader failed.
    std::string data = Writer().TlvU16(1, 7).Take() + Bytes({0x00, 0x02, 0x00, 0x09, 'a'});
    Reader r(data);
    std::vector<Tlv> tlvs = ReadTlvs(r);
    ASSERT_EQ(tlvs.size(), 1u);
    EXPECT_EQ(tlvs[0].type, 1);
    EXPECT_FALSE(r.ok());
}

TEST(DevserverCodec, FramesCutAtEveryByteAreReassembled) {
    std::string stream = EncodeFrame(1, 7, Writer().U32(1).Take()) +
                         EncodeFrame(2, 8, EncodeSnac(1, 0x17, 0, Writer().U16(1).Take())) +
                         EncodeFrame(5, 9, "");
    // Piece 1 cuts inside every header and body; the largest piece hands over all three frames in
    // one feed, which is why Next is called until it yields no more frames.
    for (size_t piece = 1; piece <= stream.size(); ++piece) {
        FrameSplitter split;
        std::vector<Frame> frames;
        for (size_t off = 0; off < stream.size(); off += piece) {
            split.Feed(stream.data() + off, std::min(piece, stream.size() - off));
            Frame f;
            while (split.Next(f) == FrameSplitter::kFrame) frames.push_back(f);
        }
        ASSERT_EQ(frames.size(), 3u) << "piece " << piece;
        EXPECT_EQ(frames[0].channel, 1);
        EXPECT_EQ(frames[1].sequence, 8);
        // Ten header bytes (family 1, subtype 0x17, flags 0, request id 0), then the two-byte body
        // 00 01.
        EXPECT_EQ(frames[1].data, Bytes({0, 1, 0, 0x17, 0, 0, 0, 0, 0, 0, 0, 1}));
        EXPECT_EQ(frames[2].data, "");
        EXPECT_EQ(split.Buffered(), 0u);
    }
}

TEST(DevserverCodec, BadStartMarkerFailsForGood) {
    FrameSplitter split;
    std::string s = EncodeFrame(2, 1, "abc");
    s[0] = 0x2B;
    split.Feed(s.data(), s.size());
    Frame f;
    EXPECT_EQ(split.Next(f), FrameSplitter::kBadMarker);
    std::string good = EncodeFrame(2, 1, "abc");
    split.Feed(good.data(), good.size());
    EXPECT_EQ(split.Next(f), FrameSplitter::kBadMarker);
}

TEST(DevserverCodec, RoastingRestartsTheTableAtSixteen) {
    std::string pw(20, '\0');  // zeros roast to the table itself
    std::string r = Roast(pw);
    const int table[16] = {0xF3, 0x26, 0x81, 0xC4, 0x39, 0x86, 0xDB, 0x92,
                           0x71, 0xA3, 0xB9, 0xE6, 0x53, 0x7A, 0x95, 0x7C};
    // Without the cast, a signed char would make a byte such as 0xF3 compare as a negative number.
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(static_cast<uint8_t>(r[i]), table[i % 16]) << i;
    EXPECT_EQ(Roast(Roast("secret")), "secret");
}

TEST(DevserverCharset, ConversionTable) {
    struct Row {
        std::string cp1251;
        std::string utf8;
    } rows[] = {
        {"Hi", "Hi"},
        {"\xCF\xF0\xE8\xE2\xE5\xF2", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // Привет
        {"\xA8\xB8", "\xD0\x81\xD1\x91"},                                                  // Ёё
        {"\xB9", "\xE2\x84\x96"},                                                          // №
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Cp1251ToUtf8(row.cp1251), row.utf8);
        EXPECT_EQ(Utf8ToCp1251(row.utf8), row.cp1251);
        EXPECT_EQ(Ucs2BeToCp1251(Utf8ToUcs2Be(row.utf8)), row.cp1251);
        EXPECT_EQ(Ucs2BeToUtf8(Utf8ToUcs2Be(row.utf8)), row.utf8);
    }
    EXPECT_EQ(Utf8ToUcs2Be("\xD0\x90"), Bytes({0x04, 0x10}));
    EXPECT_EQ(Utf8ToCp1251("\xE4\xB8\xAD"), "?");  // no CP1251 code
    EXPECT_EQ(Utf8ToCp1251("\xD0"), "?");          // cut sequence
    // Log text: valid UTF-8 stays, CP1251 is converted, UCS-2 is decoded.
    EXPECT_EQ(WireTextToUtf8(0, "\xD0\x9F"), "\xD0\x9F");
    // A lone 0xCF opens a two-byte UTF-8 sequence that is never completed, so the text is taken as
    // CP1251, where 0xCF is П.
    EXPECT_EQ(WireTextToUtf8(0, "\xCF"), "\xD0\x9F");
    EXPECT_EQ(WireTextToUtf8(2, Bytes({0x04, 0x1F})), "\xD0\x9F");
}

}  // namespace
