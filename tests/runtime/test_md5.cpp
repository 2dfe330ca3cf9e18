// MD5 against the test suite of RFC 1321, and the MD5 login's digest.
#include <gtest/gtest.h>

#include <string>

#include "runtime/Md5.h"

namespace {

std::string Hex(const Md5::Digest& digest) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : digest) {
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 15]);
    }
    return s;
}

TEST(Md5, GivesTheDigestsOfTheReferenceSuite) {
    const struct {
        std::string input;
        const char* digest;
    } kCases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Hex(Md5::Of(c.input)), c.digest) << c.input;
        Md5 pieces;  // fed a byte at a time across the block boundaries
        for (char ch : c.input) pieces.Update(&ch, 1);
        EXPECT_EQ(Hex(pieces.Final()), c.digest) << c.input;
    }
}

TEST(Md5, TheLoginDigestHashesKeyPasswordDigestAndSuffix) {
    // MD5("1234567890" + MD5("secret") + "AOL Instant Messenger (SM)"), worked out apart.
    EXPECT_EQ(Hex(OscarMd5Login("1234567890", "secret")), "054b2494f6d223078f90b1d1333b757f");
}

}  // namespace
