// Text conversions of incoming messages: UniDecode (UTF-8 Cyrillic pairs and zero-led UCS-2
// to CP1251, in place), the channel-1 UCS-2 decoder, and smiley normalisation of relayed text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oscar/DGManager.h"
#include "oscar/Incoming.h"

namespace {

// Building the string byte by byte keeps the zero bytes of UCS-2 input in its size. A std::string
// made from a plain literal would end at the first zero, so the text for "Hi", which starts with
// 0x00, would arrive empty.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

// One row serves the tables of all three converters. The rule text is streamed into the failure
// message, since the bytes alone would not tell which row broke.
struct DecodeCase {
    const char* rule;
    std::string input;
    std::string expected;
};

// A pair collapses to one byte computed from its second one: 0xD0 0x9F gives 0x9F + 0x30 = 0xCF,
// and 0xD1 0x80 gives 0x80 + 0x70 = 0xF0. Yo and yo do not fit this sum and have rows of their
// own: 0xD1 0x91 must give 0xB8.
TEST(UniDecode, DecodesCyrillicPairsAndLeavesSingleByteTextAlone) {
    const std::vector<DecodeCase> cases = {
        {"hello in UTF-8",
         Bytes({0xD0, 0x9F, 0xD1, 0x80, 0xD0, 0xB8, 0xD0, 0xB2, 0xD0, 0xB5, 0xD1, 0x82}),
         Bytes({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2})},
        {"CP1251 without D0/D1 unchanged", Bytes({0xEF, 0xF0, 0xE8}), Bytes({0xEF, 0xF0, 0xE8})},
        {"capital Yo (mended: not 0xB1)", Bytes({0xD0, 0x81}), Bytes({0xA8})},
        {"small yo", Bytes({0xD1, 0x91}), Bytes({0xB8})},
        {"Yo and yo together", Bytes({0xD0, 0x81, 0xD1, 0x91}), Bytes({0xA8, 0xB8})},
        {"first and last of the block", Bytes({0xD0, 0x90, 0xD1, 0x8F}), Bytes({0xC0, 0xFF})},
        {"UCS-2 Latin with zero high bytes", Bytes({0x00, 0x48, 0x00, 0x69}), "Hi"},
        {"ASCII unchanged", "plain text", "plain text"},
        {"single-byte text with Er is read as pairs", Bytes({0xD0, 0xE0, 0x41}),
         Bytes({0x50, 0x41})},
        {"a pair lead at the very end uses the zero after it", Bytes({0x41, 0xD1}),
         Bytes({0x41, 0x70})},
        {"0xFF inside a decoded text becomes 0x3F", Bytes({0xD0, 0x90, 0xFF}), Bytes({0xC0, 0x3F})},
        {"empty", "", ""},
    };
    for (const DecodeCase& c : cases) {
        EXPECT_EQ(UniDecode(c.input), c.expected) << c.rule;
    }
}

TEST(UniDecode, WorksInPlaceAndTerminates) {
    unsigned char buf[] = {0xD0, 0x9F, 0xD1, 0x80, 'x', 0};
    // The length leaves out the closing zero. Five bytes shrink to three, so the new terminator
    // lands at buf[3], over the old second half of a pair.
    UniDecode(buf, 5);
    EXPECT_EQ(buf[0], 0xCF);
    EXPECT_EQ(buf[1], 0xF0);
    EXPECT_EQ(buf[2], 'x');
    EXPECT_EQ(buf[3], 0);
}

// Characters are read high byte first: 0x04 0x10 is U+0410 and becomes 0xC0. One without a
// counterpart turns into a single question mark, so the text keeps its length in characters.
TEST(DecodeUcs2, MapsThroughTheCodePageAndMarksWhatItCanNotWrite) {
    const std::vector<DecodeCase> cases = {
        {"Latin", Bytes({0x00, 0x48, 0x00, 0x69}), "Hi"},
        {"capital A", Bytes({0x04, 0x10}), Bytes({0xC0})},
        {"capital Yo", Bytes({0x04, 0x01}), Bytes({0xA8})},
        {"small yo", Bytes({0x04, 0x51}), Bytes({0xB8})},
        {"capital Er", Bytes({0x04, 0x20}), Bytes({0xD0})},
        {"small ya", Bytes({0x04, 0x4F}), Bytes({0xFF})},
        {"old clients' small yo", Bytes({0x04, 0xA1}), Bytes({0xB8})},
        {"em dash", Bytes({0x20, 0x14}), Bytes({0x97})},
        {"euro sign", Bytes({0x20, 0xAC}), Bytes({0x88})},
        {"e acute has no CP1251 form", Bytes({0x00, 0x63, 0x00, 0xE9}), "c?"},
        {"CJK has no CP1251 form", Bytes({0x4E, 0x2D}), "?"},
        {"Cyrillic outside CP1251", Bytes({0x04, 0x6A}), "?"},
        {"trailing odd byte ignored", Bytes({0x00, 0x41, 0x00}), "A"},
        {"a zero character ends the text", Bytes({0x00, 0x41, 0x00, 0x00, 0x00, 0x42}), "A"},
    };
    for (const DecodeCase& c : cases) {
        // The size goes along with the pointer because zero bytes are ordinary input here and
        // cannot mark the end.
        const auto* p = reinterpret_cast<const unsigned char*>(c.input.data());
        EXPECT_EQ(DecodeUcs2(p, c.input.size()), c.expected) << c.rule;
    }
}

// In "a:):)" both smileys grow, so five characters become seven; the search has to go on behind
// each inserted nose.
TEST(Smileys, ColonParenGainsANoseAndNothingElseChanges) {
    // clang-format off
    const std::vector<DecodeCase> cases = {
        {"one smiley", ":)", ":-)"},
        {"letter and two smileys", "a:):)", "a:-):-)"},
        {"nose already there", ":-)", ":-)"},
        {"lone colon at the end", "x:", "x:"},
        {"no smiley", "hello", "hello"},
        {"empty", "", ""},
    };
    // clang-format on
    for (const DecodeCase& c : cases) {
        EXPECT_EQ(NormaliseSmileys(c.input), c.expected) << c.rule;
    }
}

}  // namespace
