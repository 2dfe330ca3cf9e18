// Parsing the incoming message SNAC 0x0004/0x0007 into its texts: channel-1 fragments,
// channel-4 blocks, the bot-mark cookie, and the bounds on every field, TLV and fragment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oscar/Incoming.h"
#include "oscar/SendMessage.h"

namespace {

// Builds SNAC data (the bytes after the SNAC header) of an incoming message.
class Body {
public:
    Body& B(unsigned v) {
        bytes.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    Body& W(unsigned v) { return B(v >> 8).B(v & 0xFF); }
    Body& WLE(unsigned v) { return B(v & 0xFF).B(v >> 8); }
    Body& D(unsigned v) { return W(v >> 16).W(v & 0xFFFF); }
    Body& S(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Body& Tlv(unsigned type, const Body& value) {
        return W(type).W(value.bytes.size()).S(value.Str());
    }
    std::string Str() const { return std::string(bytes.begin(), bytes.end()); }
    std::vector<unsigned char> bytes;
};

Body Header(unsigned channel, const std::string& sender, bool fBotMark = false) {
    Body b;
    if (fBotMark)
        b.D(kBotCookieHigh).D(kBotCookieLow);
    else
        b.D(0x01020304).D(0x05060708);
    b.W(channel).B(sender.size()).S(sender).W(0);
    return b;
}

Body TextFragment(const std::string& text, unsigned charset = 0) {
    return Body().B(1).B(1).W(text.size() + 4).W(charset).W(0).S(text);
}

Body Capabilities() { return Body().B(5).B(1).W(1).B(1); }

Body Channel1(const std::string& sender, const std::vector<Body>& fragments) {
    Body block;
    for (const Body& f : fragments) block.S(f.Str());
    Body b = Header(1, sender);
    b.W(1).Tlv(0x0006, Body().D(0));  // one sender-information TLV before the block
    return b.Tlv(0x0002, block);
}

Body OldStyle(unsigned type, const std::string& text, unsigned declaredLength) {
    return Body().D(0).B(type).B(0).WLE(declaredLength).S(text);
}

IncomingMessage Parse(const Body& b, ParseResult expected = ParseResult::kOk) {
    IncomingMessage msg;
    EXPECT_EQ(ParseIncomingMessage(b.bytes.data(), b.bytes.size(), msg), expected);
    return msg;
}

TEST(IncomingParse, Channel1GivesOneMessagePerTextFragment) {
    IncomingMessage msg = Parse(
        Channel1("12345", {Capabilities(), TextFragment("first"), TextFragment("second")}));
    EXPECT_EQ(msg.wChannel, 1);
    EXPECT_EQ(msg.strSender, "12345");
    EXPECT_FALSE(msg.fBotMarked);
    EXPECT_EQ(msg.vTexts, (std::vector<std::string>{"first", "second"}));
}

TEST(IncomingParse, Channel1TextIsCp1251ByteForByteAndUcs2IsConverted) {
    // Р and С in CP1251 (0xD0, 0xD1) must never be read as UTF-8 pairs on channel 1.
    const std::string cp1251 = "\xD0\xD1\xE5\xF2";
    const std::string ucs2 = std::string("\x04\x01\x04\x51\x04\x20", 6);
    IncomingMessage msg = Parse(Channel1("12345", {TextFragment(cp1251), TextFragment(ucs2, 2)}));
    EXPECT_EQ(msg.vTexts, (std::vector<std::string>{cp1251, "\xA8\xB8\xD0"}));
}

TEST(IncomingParse, Channel1WalksEveryBlockAndSkipsShortFragments) {
    Body b = Header(1, "12345");
    b.W(0);
    b.Tlv(0x0002, Body().B(1).B(1).W(2).W(0));  // a text fragment shorter than its header
    b.Tlv(0x0003, Body().S("ignored"));
    b.Tlv(0x0002, TextFragment("late"));
    EXPECT_EQ(Parse(b).vTexts, (std::vector<std::string>{"late"}));
}

TEST(IncomingParse, BoundsEndTheWalkInsteadOfReadingPastTheSnac) {
    // A fragment claiming more bytes than its TLV holds ends the fragment walk.
    Body block = TextFragment("ok");
    block.B(1).B(1).W(200).W(0).S("cut");
    Body b = Header(1, "12345");
    b.W(0).Tlv(0x0002, block);
    EXPECT_EQ(Parse(b).vTexts, (std::vector<std::string>{"ok"}));

    // A TLV claiming more bytes than the SNAC holds ends the TLV walk.
    Body c = Header(1, "12345");
    c.W(0).W(0x0002).W(500).S(TextFragment("never").Str());
    EXPECT_TRUE(Parse(c).vTexts.empty());

    // Every prefix of a good message parses without reading past its end.
    Body good = Channel1("12345", {TextFragment("hello")});
    for (std::size_t n = 0; n < good.bytes.size(); ++n) {
        std::vector<unsigned char> prefix(good.bytes.begin(), good.bytes.begin() + n);
        IncomingMessage msg;
        ParseIncomingMessage(prefix.data(), prefix.size(), msg);
        EXPECT_TRUE(msg.vTexts.empty()) << n;
    }
}

TEST(IncomingParse, SenderNamesAreChecked) {
    Parse(Header(1, "1234567890123456"), ParseResult::kBadSender);  // 16 characters
    Parse(Header(1, ""), ParseResult::kBadSender);
    Parse(Header(1, std::string("12\x00"
                                "45",
                                5)),
          ParseResult::kBadSender);
    EXPECT_EQ(Parse(Header(1, "123456789012345")).strSender, "123456789012345");
    Body cut;
    cut.D(0).D(0).W(1).B(9).S("123");
    Parse(cut, ParseResult::kTruncated);
}

TEST(IncomingParse, BotMarkCookieIsRecognised) {
    Body b = Header(1, "12345", true);
    b.W(0).Tlv(0x0002, TextFragment("relayed"));
    IncomingMessage msg = Parse(b);
    EXPECT_TRUE(msg.fBotMarked);
    EXPECT_EQ(msg.vTexts, (std::vector<std::string>{"relayed"}));
}

TEST(IncomingParse, Channel4SkipsInfoTlvsAndDecodesTheText) {
    const std::string utf8 = "\xD0\x81\xD1\x91";  // Ёё
    Body b = Header(4, "777");
    b.W(2).Tlv(1, Body().W(0)).Tlv(6, Body().D(0));
    b.Tlv(0x0005, OldStyle(kMsgPlain, utf8, utf8.size()));
    IncomingMessage msg = Parse(b);
    EXPECT_TRUE(msg.fHasBlock);
    EXPECT_EQ(msg.bType, kMsgPlain);
    EXPECT_EQ(msg.strText, "\xA8\xB8");
}

TEST(IncomingParse, Channel4RulesForCountTypeAndLength) {
    // A count of 0 still skips one TLV.
    Body zero = Header(4, "777");
    zero.W(0).Tlv(6, Body().D(0)).Tlv(0x0005, OldStyle(kMsgUrl, "abcdefURL", 9));
    EXPECT_EQ(Parse(zero).strText, "abcdefURL");

    // The TLV after the information must be 0x0005.
    Body other = Header(4, "777");
    other.W(1).Tlv(6, Body().D(0)).Tlv(0x0007, OldStyle(kMsgPlain, "x", 1));
    EXPECT_FALSE(Parse(other).fHasBlock);

    // A text length past the end of the SNAC is cut there.
    Body cut = Header(4, "777");
    cut.W(1).Tlv(6, Body().D(0));
    Body block = OldStyle(kMsgPlain, "short", 300);
    cut.W(0x0005).W(300).S(block.Str());
    IncomingMessage msg = Parse(cut);
    EXPECT_TRUE(msg.fHasBlock);
    EXPECT_EQ(msg.strText, "short");
}

TEST(IncomingParse, TextFrom7thByte) {
    EXPECT_EQ(TextFrom7thByte("ab"), "");
    EXPECT_EQ(TextFrom7thByte("123456"), "");
    EXPECT_EQ(TextFrom7thByte("123456xyz"), "xyz");
}

}  // namespace
