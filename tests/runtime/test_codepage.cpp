// CP1251 <-> UTF-8 through the project's own table, both directions, without iconv.
#include <gtest/gtest.h>

#include <iconv.h>

#include <string>

#include "runtime/Codepage.h"

namespace {

// The count starts at 1 because the input goes in as a C string, where byte 0 would only be the
// terminator.
TEST(Codepage, EveryByteGoesToUnicodeAndBack) {
    for (unsigned nByte = 1; nByte < 256; ++nByte) {
        std::string strByte(1, static_cast<char>(nByte));
        std::string strUtf8 = Cp1251ToUtf8(strByte.c_str());
        std::size_t nReplaced = 0;
        std::string strBack = Utf8ToCp1251(strUtf8, &nReplaced);
        if (nByte == 0x98) {  // no character: the text ends there
            EXPECT_EQ(strUtf8, "");
            // The literal is split because c and d are hex digits: written in one piece, the
            // escape would swallow them.
            EXPECT_EQ(Cp1251ToUtf8("ab\x98"
                                   "cd"),
                      "ab");
            continue;
        }
        EXPECT_EQ(strBack, strByte) << nByte;
        EXPECT_EQ(nReplaced, 0u) << nByte;
    }
}

// The table agrees with glibc's own CP1251 where this machine has the conversion modules
// (the product never asks for them).
TEST(Codepage, TheTableAgreesWithTheSystemsConversion) {
    iconv_t cd = iconv_open("UTF-8", "CP1251");
    // iconv_open reports failure as -1 cast to its handle type, not as null.
    if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no CP1251 module here";
    for (unsigned nByte = 0x80; nByte < 256; ++nByte) {
        // Cp1251ToUtf8 ends the text at this byte, so there is no character to compare.
        if (nByte == 0x98) continue;
        char szIn[2] = {static_cast<char>(nByte), 0};
        char szOut[8] = {};
        // iconv moves the pointers and lowers the counts it is given, so it gets copies and the
        // arrays stay usable for the comparison.
        char* lpIn = szIn;
        char* lpOut = szOut;
        // One byte of the zeroed buffer is held back, so the output is still terminated when read
        // as a string.
        std::size_t nIn = 1, nOut = sizeof szOut - 1;
        ASSERT_NE(iconv(cd, &lpIn, &nIn, &lpOut, &nOut), static_cast<std::size_t>(-1)) << nByte;
        EXPECT_EQ(Cp1251ToUtf8(szIn), std::string(szOut)) << nByte;
    }
    iconv_close(cd);
}

// A well-formed character without a CP1251 form costs one question mark however long it is: the
// four-byte emoji gives 1. Malformed input costs one per byte: the three bytes of the surrogate
// give 3.
TEST(Codepage, TypedTextBecomesCp1251AndWhatHasNoFormIsCounted) {
    struct Row {
        std::string strUtf8;
        std::string strCp1251;
        std::size_t nReplaced;
    };
    // clang-format off
    const Row kRows[] = {
        {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xEF\xF0\xE8\xE2\xE5\xF2", 0},  // привет
        {"\xD0\x81\xD1\x91 \xE2\x82\xAC \xE2\x84\x96", "\xA8\xB8 \x88 \xB9", 0},             // Ёё € №
        {"plain ASCII ;#=", "plain ASCII ;#=", 0},
        {"\xE6\x97\xA5\xE6\x9C\xAC.", "??.", 2},                                           // 日本.
        {"\xF0\x9F\x98\x80", "?", 1},                                                       // an emoji
        {"a\xFF" "b", "a?b", 1},                                                            // not UTF-8
        {"\xC0\x80", "??", 2},                                                              // overlong
        {"\xED\xA0\x80", "???", 3},                                                         // a surrogate
        {"\xD0", "?", 1},                                                                   // cut short
        {"\xEF\xBF\xBD", "?", 1},                                                           // U+FFFD
        {"", "", 0},
    };
    // clang-format on
    for (const Row& row : kRows) {
        // Starting from 99 shows that the call sets the count, even to 0 for empty text, and does
        // not add to it.
        std::size_t nReplaced = 99;
        EXPECT_EQ(Utf8ToCp1251(row.strUtf8, &nReplaced), row.strCp1251) << row.strUtf8;
        EXPECT_EQ(nReplaced, row.nReplaced) << row.strUtf8;
    }
    EXPECT_EQ(Cp1251ToUtf8("\xEF\xF0\xE8\xE2\xE5\xF2"),
              "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
    EXPECT_EQ(Cp1251ToUtf8(nullptr), "");
}

}  // namespace

namespace {

// Unlike the string conversion, the single-character calls pair 0x98 with U+0098, so all 256
// values survive the round trip, 0 included.
TEST(Codepage, MapsLettersBothWaysAndEveryByteSurvivesUcs2) {
    const struct {
        unsigned char bByte;
        uint32_t nCode;
    } kCases[] = {
        {'A', 'A'},     {0xC0, 0x0410}, {0xFF, 0x044F}, {0xA8, 0x0401}, {0xB8, 0x0451},
        {0x88, 0x20AC}, {0xB9, 0x2116}, {0xA0, 0x00A0}, {0x98, 0x0098},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Cp1251ToUnicode(c.bByte), c.nCode) << int(c.bByte);
        char cBack = 0;
        EXPECT_TRUE(UnicodeToCp1251(c.nCode, cBack));
        EXPECT_EQ(static_cast<unsigned char>(cBack), c.bByte);
    }
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int b = 0; b < 256; ++b) {
        char cBack = 0;
        ASSERT_TRUE(UnicodeToCp1251(Cp1251ToUnicode(static_cast<unsigned char>(b)), cBack)) << b;
        EXPECT_EQ(static_cast<unsigned char>(cBack), b);
    }
    // The last code needs more than 16 bits, so a lookup that cut it to 0xF600 would be testing
    // another character.
    for (uint32_t nCode : {0x00E9u, 0x4E2Du, 0xFFFDu, 0x1F600u}) {
        char cBack = 0;
        EXPECT_FALSE(UnicodeToCp1251(nCode, cBack)) << nCode;
    }
    // Each unit is written high byte first, so 0xC0, U+0410, becomes 04 10. The length 4 is
    // explicit because the first byte is zero and would otherwise end the expected string at once.
    EXPECT_EQ(Cp1251ToUcs2BE("A\xC0"), std::string("\x00"
                                                   "A"
                                                   "\x04\x10",
                                                   4));
}

}  // namespace
