// The CP1251 table against Unicode: known letters, every byte there and back, and the code
// points CP1251 has no form of.
#include <gtest/gtest.h>

#include "runtime/Cp1251.h"

namespace {

TEST(Cp1251, MapsLettersBothWaysAndEveryByteComesBack)
{
    // 0x98 stands for no letter; it maps to the code point of the same number, so that it too can
    // come back.
    const struct {
        unsigned char bByte;
        char16_t cCode;
    } kCases[] = {
        {'A', u'A'}, {0xC0, 0x0410}, {0xFF, 0x044F}, {0xA8, 0x0401}, {0xB8, 0x0451},
        {0x88, 0x20AC}, {0xB9, 0x2116}, {0xA0, 0x00A0}, {0x98, 0x0098},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Cp1251ToUnicode(c.bByte), c.cCode) << int(c.bByte);
        unsigned char bBack = 0;
        EXPECT_TRUE(UnicodeToCp1251(c.cCode, &bBack));
        EXPECT_EQ(bBack, c.bByte);
    }
    for (int b = 0; b < 256; ++b) {
        unsigned char bBack = 0;
        ASSERT_TRUE(UnicodeToCp1251(Cp1251ToUnicode(static_cast<unsigned char>(b)), &bBack)) << b;
        EXPECT_EQ(bBack, b);
    }
    for (char32_t cCode : {char32_t(0x00E9), char32_t(0x4E2D), char32_t(0xFFFD), char32_t(0x1F600)}) {
        unsigned char bBack = 0;
        EXPECT_FALSE(UnicodeToCp1251(cCode, &bBack)) << unsigned(cCode);
    }
    // Each byte becomes two, the high one first: 0xC0 gives 04 10. The length 4 is passed because
    // the expected text starts with a zero byte, and the literal is split so that \x00A is not
    // read as one escape.
    EXPECT_EQ(Cp1251ToUcs2BE("A\xC0"), std::string("\x00" "A" "\x04\x10", 4));
}

}  // namespace
