// The local server's own codec and the bot's CP1251 table agree on every character: neither
// needs glibc's conversion modules, and neither can drift from the other.
#include <gtest/gtest.h>

#include <string>

#include "runtime/Codepage.h"
#include "tools/devserver/Charset.h"

namespace {

TEST(DevserverCharset, AgreesWithTheBotsTableOnEveryByte) {
    for (unsigned nByte = 1; nByte < 256; ++nByte) {
        if (nByte == 0x98)
            continue;  // no character: the bot ends the text, the server shows U+FFFD
        std::string strByte(1, static_cast<char>(nByte));
        std::string strUtf8 = Cp1251ToUtf8(strByte.c_str());
        EXPECT_EQ(devserver::Cp1251ToUtf8(strByte), strUtf8) << nByte;
        EXPECT_EQ(devserver::Utf8ToCp1251(strUtf8), Utf8ToCp1251(strUtf8)) << nByte;
    }
}

}  // namespace
