// Sending messages: the ICBM bytes as they would leave, the two cookies, joining of relayed
// lines up to 212 bytes, message numbers, what is dropped, and long texts split in order.
#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>
#include <string>
#include <thread>

#include "oscar/HtmlPeers.h"
#include "oscar/HtmlText.h"
#include "runtime/Codepage.h"
#include "tests/oscar/EngineFixture.h"

using vorbel::test::Connection;
using vorbel::test::CookieBytes;
using vorbel::test::DecodedIcbm;
using vorbel::test::EngineTest;

namespace {

using Bytes = std::vector<uint8_t>;

// Relay and Reply call the same SendMessageICQ and differ in the sender and the fifth argument. A
// relay names a roster member and passes false, which makes its line a candidate for joining; a
// reply has an empty sender, passes true and is queued by itself. Script texts go in through
// SendOnUIN.
class SendMessageTest : public EngineTest {
protected:
    // Cid must be in the roster because Relay sends in his name, and a relay from a sender the
    // roster does not know is dropped.
    void SetUp() override {
        EngineTest::SetUp();
        AddMember("100001", "Bot");
        AddMember("100002", "Ann");
        AddMember("100003", "Cid");
    }
    // A chat line of Cid relayed to the member.
    void Relay(const char* szTo, const std::string& strText) {
        char szFrom[] = "100003";
        std::string strTo(szTo);
        SendMessageICQ(szFrom, &strTo[0], String(strText.c_str()), static_cast<void*>(nullptr),
                       false, true);
    }
    // An interpreter reply.
    void Reply(const char* szTo, const std::string& strText) {
        char szFrom[] = "";
        std::string strTo(szTo);
        SendMessageICQ(szFrom, &strTo[0], String(strText.c_str()),
                       static_cast<TCustomWinSocket*>(nullptr), true, true);
    }
};

TEST_F(SendMessageTest, AReplyLeavesAsExactlyTheseBytes) {
    dwMesNum = 5;
    Reply("100002", "hi");
    std::vector<QueuedPacket> vQueue = Queue();
    ASSERT_EQ(vQueue.size(), 1u);
    // The lengths nest: with T = 2 the text fragment is 2 + 4 = 6 and the message block 2 + 13 =
    // 15 (0x0F). The FLAP length counts the SNAC header 10, cookie 8, channel 2, recipient 7,
    // block header 4 and block 15, together 46 (0x2E). The FLAP sequence number is still zero
    // while the packet waits in the queue.
    const Bytes vExpected = {
        0x2A, 0x02, 0x00, 0x00, 0x00, 0x2E,                          // FLAP, 46 data bytes
        0x00, 0x04, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,  // SNAC 4/6, id 5
        0x76, 0x6F, 0x72, 0x62, 0x65, 0x6C, 0x42, 0x54,              // bot-mark cookie
        0x00, 0x01,                                                  // channel 1
        0x06, '1',  '0',  '0',  '0',  '0',  '2',                     // recipient
        0x00, 0x02, 0x00, 0x0F,                                      // message block, T + 13
        0x05, 0x01, 0x00, 0x01, 0x01,                                // capabilities
        0x01, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00,              // text fragment, T + 4
        'h',  'i'};
    EXPECT_EQ(vQueue[0].vBytes, vExpected);
    EXPECT_FALSE(vQueue[0].fChatMessage);
    EXPECT_EQ(dwMesNum, 6u);
}

// "Привет, Ёё" in CP1251.
const std::string kCyrillicCp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2, \xA8\xB8";

TEST_F(SendMessageTest, ACyrillicReplyLeavesAsUcs2WithCharsetTwo) {
    dwMesNum = 5;
    Reply("100002", "\xCF\xF0\xA8\xB8!");  // "ПрЁё!"
    std::vector<QueuedPacket> vQueue = Queue();
    ASSERT_EQ(vQueue.size(), 1u);
    // T counts wire bytes, not characters: five characters make T = 10, so the fragment is 14
    // (0x0E), the block 23 (0x17) and the FLAP data 44 + 10 = 54 (0x36). The '!' takes two bytes
    // as well, since one charset holds for the whole fragment.
    const Bytes vExpected = {
        0x2A, 0x02, 0x00, 0x00, 0x00, 0x36,  // FLAP, 54 data bytes
        0x00, 0x04, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x05,                                      // SNAC 4/6, id 5
        0x76, 0x6F, 0x72, 0x62, 0x65, 0x6C, 0x42, 0x54,  // bot-mark cookie
        0x00, 0x01,                                      // channel 1
        0x06, '1',  '0',  '0',  '0',  '0',  '2',         // recipient
        0x00, 0x02, 0x00, 0x17,                          // message block, T + 13
        0x05, 0x01, 0x00, 0x01, 0x01,                    // capabilities
        0x01, 0x01, 0x00, 0x0E, 0x00, 0x02, 0x00, 0x00,  // text fragment, charset 2
        0x04, 0x1F, 0x04, 0x40, 0x04, 0x01, 0x04, 0x51,
        0x00, 0x21};  // U+041F U+0440 U+0401 U+0451 !
    EXPECT_EQ(vQueue[0].vBytes, vExpected);
}

TEST_F(SendMessageTest, EveryCp1251LetterLeavesAsItsUnicodeCharacter) {
    std::string strAll;
    for (int c = 0xC0; c <= 0xFF; ++c) strAll.push_back(static_cast<char>(c));
    strAll += "\xA8\xB8";
    Reply("100002", strAll);
    DecodedIcbm msg = QueuedIcbm(0);
    EXPECT_EQ(msg.charset, kCharsetUcs2);
    ASSERT_EQ(msg.text.size(), 2 * strAll.size());
    for (size_t i = 0; i < strAll.size(); ++i) {
        // UCS-2 leaves high byte first. The casts to unsigned char matter where char is signed:
        // 0xE0 would otherwise become a negative number and spoil the sum.
        unsigned nCode = static_cast<unsigned char>(msg.text[2 * i]) * 256u +
                         static_cast<unsigned char>(msg.text[2 * i + 1]);
        unsigned char b = static_cast<unsigned char>(strAll[i]);
        // From 0xC0 on the code is a fixed offset from the byte: 0xE0 gives 0x0410 + 0x20 =
        // 0x0430. The two letters outside that run are tested first because the formula is wrong
        // for them.
        unsigned nExpected = b == 0xA8 ? 0x0401 : b == 0xB8 ? 0x0451 : 0x0410 + (b - 0xC0);
        EXPECT_EQ(nCode, nExpected) << "byte " << int(b);
    }
}

TEST_F(SendMessageTest, UnderCharsetCp1251ACyrillicReplyKeepsItsBytesAndCharsetZero) {
    // The charset is a global read when the text is queued, so it can be put back before the
    // packet is decoded. Left at kCp1251 it would change later sends.
    ocOutCharset = OutCharset::kCp1251;
    Reply("100002", kCyrillicCp1251);
    ocOutCharset = OutCharset::kUcs2;
    DecodedIcbm msg = QueuedIcbm(0);
    EXPECT_EQ(msg.charset, kCharsetAscii);
    EXPECT_EQ(msg.text, kCyrillicCp1251);
}

TEST_F(SendMessageTest, JoiningAndSplittingCountWireBytes) {
    // 106 Cyrillic characters are 212 bytes on the wire: one more and the line waits alone.
    struct Case {
        std::string strWaiting, strNew;
        bool fJoined;
    };
    const std::string k50(50, '\xE0');
    // The CR LF counts too, and everything takes two bytes a character once either line needs
    // UCS-2. 50 + 2 + 54 = 106 characters are 212 bytes and join; 55 gives 214. 100 Latin letters
    // and one Cyrillic make 103 characters, 206 bytes, and join; with 105 it is 216 and they stay
    // apart, although 108 single bytes would have fitted.
    const Case aCases[] = {{k50, std::string(54, '\xE0'), true},
                           {k50, std::string(55, '\xE0'), false},
                           {std::string(100, 'a'), "\xE0", true},
                           {std::string(105, 'a'), "\xE0", false}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::to_string(c.strWaiting.size()) + " + " + std::to_string(c.strNew.size()));
        lpdgManager->EmptyQueue();
        Relay("100002", c.strWaiting);
        Relay("100002", c.strNew);
        ASSERT_EQ(Queue().size(), c.fJoined ? 1u : 2u);
        if (c.fJoined) {
            EXPECT_EQ(QueuedIcbm(0).charset, kCharsetUcs2);
        }
    }
    lpdgManager->EmptyQueue();
    std::string strLong(MaxMessageText(6), '\xE0');  // twice what one message carries as UCS-2
    char szUIN[] = "100002";
    SendOnUIN(szUIN, String(strLong.c_str()));
    std::vector<QueuedPacket> vQueue = Queue();
    ASSERT_EQ(vQueue.size(), 2u);
    for (size_t i = 0; i < vQueue.size(); ++i) {
        EXPECT_LE(vQueue[i].vBytes.size(), kBuildBufferSize);
        EXPECT_EQ(QueuedIcbm(i).charset, kCharsetUcs2);
        // The limit is in bytes and is rounded down to an even number, so no character is cut in
        // half. With 10190 bytes a message carries 5095 characters, and the 10190 characters fill
        // exactly two.
        EXPECT_EQ(QueuedIcbm(i).text.size(), MaxMessageText(6) / 2 * 2);
    }
}

TEST_F(SendMessageTest, ToAnHtmlClientTextsLeaveAsHtmlAndTheLimitsCountTheMarkup) {
    NoteHtmlSender("100002", true);
    Reply("100002", "a < b\r\n\xCF\xF0");
    DecodedIcbm msg = QueuedIcbm(0);
    EXPECT_EQ(msg.charset, kCharsetUcs2);
    EXPECT_EQ(msg.text, Cp1251ToUcs2BE("<HTML><BODY>a &lt; b<BR>\xCF\xF0</BODY></HTML>"));
    Reply("100003", "a < b");  // a plain-text client gets the text itself
    EXPECT_EQ(QueuedIcbm(1).text, "a < b");

    // 26 bytes of wrapping and the <BR> between the lines leave 182; an '&' takes five.
    lpdgManager->EmptyQueue();
    // 90 + 92 letters fill the 182 bytes exactly, so both lines share a packet. The '&' would add
    // 4 bytes for its <BR> and 5 for the entity, 221 in total, and waits by itself.
    Relay("100002", std::string(90, 'w'));
    Relay("100002", std::string(92, 'n'));
    EXPECT_EQ(Queue().size(), 1u);
    Relay("100002", "&");
    EXPECT_EQ(Queue().size(), 2u);

    // A long text of entities splits into messages that each fit.
    lpdgManager->EmptyQueue();
    char szUIN[] = "100002";
    SendOnUIN(szUIN, String(std::string(5000, '"').c_str()));
    std::vector<QueuedPacket> vQueue = Queue();
    // Plain, 5000 quotes would fit in one message; as entities of several bytes each they need at
    // least three. PlainText undoes the markup, so an entity cut between two messages would show.
    ASSERT_GE(vQueue.size(), 3u);
    std::string strJoined;
    for (size_t i = 0; i < vQueue.size(); ++i) {
        EXPECT_LE(vQueue[i].vBytes.size(), kBuildBufferSize);
        strJoined += PlainText(QueuedIcbm(i).text);
    }
    EXPECT_EQ(strJoined, std::string(5000, '"'));
    // The note about 100002 outlives the packets, so it is dropped here or later texts to that
    // number would still leave as HTML.
    ForgetHtmlSenders();
}

TEST_F(SendMessageTest, AScriptTextCarriesThePlainCookieAndAReplyTheBotMark) {
    char szUIN[] = "100002", szText[] = "from the script";
    SendOnUIN(szUIN, szText);
    Reply("100002", "from the bot");
    DecodedIcbm script = QueuedIcbm(0), reply = QueuedIcbm(1);
    EXPECT_EQ(script.cookie, CookieBytes(kPlainCookieHigh, kPlainCookieLow));
    EXPECT_EQ(reply.cookie, CookieBytes(kBotCookieHigh, kBotCookieLow));
    EXPECT_NE(script.cookie, reply.cookie);
    EXPECT_EQ(script.text, "from the script");
    EXPECT_EQ(script.recipient, "100002");
    EXPECT_EQ(script.channel, 1);
    EXPECT_EQ(script.snac.requestId, 0u);
    EXPECT_EQ(reply.snac.requestId, 1u);
    EXPECT_TRUE(script.trailing.empty());
}

TEST_F(SendMessageTest, RelayedLinesForAWaitingMemberAreJoinedIntoTheFirstPacket) {
    dwMesNum = 40;
    Relay("100002", "first line");
    Relay("100002", "second line");
    std::vector<QueuedPacket> vQueue = Queue();
    ASSERT_EQ(vQueue.size(), 1u);
    EXPECT_TRUE(vQueue[0].fChatMessage);
    DecodedIcbm msg = QueuedIcbm(0);
    // The second line took no number of its own: the joined packet keeps 40, the number of the
    // line that was waiting, and the counter has moved by one.
    EXPECT_EQ(msg.text, "first line\r\nsecond line");
    EXPECT_EQ(msg.snac.requestId, 40u);
    EXPECT_EQ(msg.cookie, CookieBytes(kBotCookieHigh, kBotCookieLow));
    EXPECT_EQ(msg.recipient, "100002");
    EXPECT_EQ(dwMesNum, 41u);
}

TEST_F(SendMessageTest, JoiningStopsAtTwoHundredAndTwelveBytes) {
    struct Case {
        size_t nWaiting, nNew;
        bool fJoined;
    };
    // The two bytes in between are the CR LF: 100 + 2 + 110 and 1 + 2 + 209 are exactly 212 and
    // join, 100 + 2 + 111 and 210 + 2 + 1 are 213 and do not.
    const Case aCases[] = {{100, 110, true}, {100, 111, false}, {1, 209, true}, {210, 1, false}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::to_string(c.nWaiting) + " + 2 + " + std::to_string(c.nNew));
        lpdgManager->EmptyQueue();
        Relay("100002", std::string(c.nWaiting, 'w'));
        Relay("100002", std::string(c.nNew, 'n'));
        ASSERT_EQ(Queue().size(), c.fJoined ? 1u : 2u);
        if (c.fJoined)
            EXPECT_EQ(QueuedIcbm(0).text,
                      std::string(c.nWaiting, 'w') + "\r\n" + std::string(c.nNew, 'n'));
        else
            EXPECT_EQ(QueuedIcbm(1).text, std::string(c.nNew, 'n'));
    }
}

TEST_F(SendMessageTest, ALineIsJoinedOnlyIntoAWaitingLineForTheSameMember) {
    // When the last line for Ann is relayed, a reply, a script text, a line for another account
    // and an empty line are waiting, and none of them may take it in.
    Reply("100002", "a reply");  // not a chat-message datagram
    char szUIN[] = "100002", szText[] = "a script text";
    SendOnUIN(szUIN, szText);  // nor this
    Relay("100001", "for the bot's own account");
    Relay("100002", "");  // an empty waiting text takes nothing in
    Relay("100002", "for Ann");
    std::vector<QueuedPacket> vQueue = Queue();
    ASSERT_EQ(vQueue.size(), 5u);
    EXPECT_EQ(QueuedIcbm(0).text, "a reply");
    EXPECT_EQ(QueuedIcbm(2).text, "for the bot's own account");
    EXPECT_EQ(QueuedIcbm(3).text, "");
    EXPECT_EQ(QueuedIcbm(4).text, "for Ann");
    for (unsigned int i = 0; i < 5; ++i) EXPECT_EQ(QueuedIcbm(i).snac.requestId, i);
}

TEST_F(SendMessageTest, RepliesToOneMemberLeaveSeparatelyWithTheirOwnNumbers) {
    Reply("100002", "one");
    Reply("100002", "two");
    ASSERT_EQ(Queue().size(), 2u);
    EXPECT_EQ(QueuedIcbm(0).snac.requestId, 0u);
    EXPECT_EQ(QueuedIcbm(1).snac.requestId, 1u);
    EXPECT_EQ(dwMesNum, 2u);
}

TEST_F(SendMessageTest, DroppedMessagesQueueNothingAndUseNoNumber) {
    lpclList->AddContact("100004", "Dee");
    struct Case {
        const char* szName;
        const char* szFrom;
        const char* szTo;
        bool fDirect;
        bool fSetup;
    };
    const Case aCases[] = {
        {"during the set-up phase", "", "100002", true, true},
        {"empty recipient", "", "", true, false},
        {"no recipient", "", nullptr, true, false},
        {"relay without a sender", "", "100002", false, false},
        {"relay from a sender the roster does not know", "555555", "100002", false, false},
    };
    dwMesNum = 9;
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        fWellCome = c.fSetup;
        std::string strFrom(c.szFrom);
        std::string strTo(c.szTo != nullptr ? c.szTo : "");
        SendMessageICQ(&strFrom[0], c.szTo != nullptr ? &strTo[0] : nullptr, String("text"),
                       static_cast<void*>(nullptr), c.fDirect, true);
        EXPECT_EQ(lpdgManager->QueueLength(), 0u);
        EXPECT_EQ(dwMesNum, 9u);
    }
    fWellCome = true;
    // SendOnUIN is held back by the set-up phase as well. The two texts kept are this one and the
    // one of the first row; those of the other rows are gone.
    char szUIN[] = "100002", szText[] = "x";
    SendOnUIN(szUIN, szText);
    EXPECT_EQ(lpdgManager->QueueLength(), 0u);
    EXPECT_EQ(dwMesNum, 9u);
    EXPECT_EQ(OutageQueueLength(), 2u);  // both set-up texts are kept for its end
}

namespace {
// What InSessionForTest answers. The hook function takes no arguments, so the state it reports has
// to live outside it.
std::atomic<bool> fInSessionForTest{false};
bool InSessionForTest() { return fInSessionForTest; }

// The texts of the ICBM sends queued, in send order.
std::vector<std::string> QueuedTexts() {
    std::vector<std::string> vTexts;
    for (const QueuedPacket& packet : lpdgManager->SnapshotQueue())
        vTexts.push_back(packet.strText);
    return vTexts;
}
}  // namespace

TEST_F(SendMessageTest, OffLineTextsAndALostSessionsQueueLeaveInOrderAfterTheSetUp) {
    // InSession decides whether a text goes to the send queue or to the outage queue; KeepUnsent
    // receives what EmptyQueue still finds queued, so that a new connect does not lose it.
    vorbel::test::SetEngineHook<&EngineHooks::InSession>(InSessionForTest);
    vorbel::test::SetEngineHook<&EngineHooks::KeepUnsent>(KeepUnsentMessages);
    char szUIN[] = "100002";
    fInSessionForTest = true;
    SendOnUIN(szUIN, String("one"));
    SendOnUIN(szUIN, String("two"));
    ASSERT_EQ(QueuedTexts(), (std::vector<std::string>{"one", "two"}));
    // The session is lost with both still queued; then a script and a reply speak.
    fInSessionForTest = false;
    SendOnUIN(szUIN, String("three"));
    SendOnUIN(szUIN, String("four"));
    EXPECT_EQ(OutageQueueLength(), 2u);
    lpdgManager->EmptyQueue();  // the next connect
    EXPECT_EQ(lpdgManager->QueueLength(), 0u);
    // EmptyQueue has moved the older pair over, and it must go in front of the texts already
    // waiting: the final order is one, two, three, four, not three, four, one, two.
    EXPECT_EQ(OutageQueueLength(), 4u);
    SendOutageQueue();  // still off-line: nothing moves
    EXPECT_EQ(OutageQueueLength(), 4u);
    fInSessionForTest = true;
    SendOutageQueue();
    EXPECT_EQ(QueuedTexts(), (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_EQ(OutageQueueLength(), 0u);
    vorbel::test::SetEngineHook<&EngineHooks::InSession>(nullptr);
    vorbel::test::SetEngineHook<&EngineHooks::KeepUnsent>(nullptr);
}

TEST_F(SendMessageTest, TheOutageQueueDropsItsOldestBeyondTheBoundAndCountsIt) {
    vorbel::test::SetEngineHook<&EngineHooks::InSession>(InSessionForTest);
    fInSessionForTest = false;
    char szUIN[] = "100002";
    // The count may already be above zero from earlier sends, so the difference is checked and not
    // the value itself.
    unsigned long nBefore = OutageDropped();
    // The texts are their own numbers from 0 to kOutageLimit + 1. Two too many push out 0 and 1,
    // so the queue begins with 2 and ends with kOutageLimit + 1.
    for (std::size_t i = 0; i < kOutageLimit + 2; ++i)
        SendOnUIN(szUIN, String(std::to_string(i).c_str()));
    EXPECT_EQ(OutageQueueLength(), kOutageLimit);
    EXPECT_EQ(OutageDropped() - nBefore, 2u);
    fInSessionForTest = true;
    SendOutageQueue();
    std::vector<std::string> vTexts = QueuedTexts();
    ASSERT_FALSE(vTexts.empty());
    EXPECT_EQ(vTexts.front(), "2");
    EXPECT_EQ(vTexts.back(), std::to_string(kOutageLimit + 1));
    vorbel::test::SetEngineHook<&EngineHooks::InSession>(nullptr);
}

TEST_F(SendMessageTest, ARecipientLongerThanFifteenCharactersIsRefusedWithALine) {
    // Sixteen characters, one above the limit. The refusal writes exactly one line to stderr,
    // queues nothing and leaves the counter at 0; the fifteen-character recipient below goes
    // through.
    char szUIN[] = "1234567890123456", szText[] = "x";
    testing::internal::CaptureStderr();
    SendOnUIN(szUIN, szText);
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(strErr.begin(), strErr.end(), '\n'), 1) << strErr;
    EXPECT_EQ(lpdgManager->QueueLength(), 0u);
    EXPECT_EQ(dwMesNum, 0u);
    char szFifteen[] = "123456789012345";
    SendOnUIN(szFifteen, szText);
    EXPECT_EQ(QueuedIcbm(0).recipient, "123456789012345");
}

TEST_F(SendMessageTest, AnEmptyTextLeavesAsAFourByteTextFragment) {
    char szUIN[] = "100002", szText[] = "";
    // An empty text is sent, not dropped: T = 0 still leaves the four charset bytes in the
    // fragment, hence its length of 4.
    SendOnUIN(szUIN, szText);
    DecodedIcbm msg = QueuedIcbm(0);
    EXPECT_EQ(msg.text, "");
    std::vector<QueuedPacket> vQueue = Queue();
    ASSERT_EQ(vQueue.size(), 1u);
    const Bytes& v = vQueue[0].vBytes;
    // The text fragment header ends the frame: id 1, version 1, length 4, charset words.
    ASSERT_GE(v.size(), 8u);
    EXPECT_EQ(Bytes(v.end() - 8, v.end()), (Bytes{0x01, 0x01, 0x00, 0x04, 0, 0, 0, 0}));
}

TEST_F(SendMessageTest, ALongScriptTextLeavesAsSeveralCompleteMessagesInOrder) {
    std::string strText;
    // 10190 is no multiple of 26, so the second message starts at 'Y' and not at 'A' again: parts
    // that were swapped or cut would not add up to the text.
    for (int i = 0; i < 30000; ++i) strText += static_cast<char>('A' + i % 26);
    char szUIN[] = "100002";
    SendOnUIN(szUIN, String(strText.c_str()));
    std::vector<QueuedPacket> vQueue = Queue();
    // 30000 bytes split as 10190 + 10190 + 9620. Each part is a full message with its own number,
    // so the counter ends at 3.
    ASSERT_EQ(vQueue.size(), 3u);  // 10190 bytes per message for a 6-character recipient
    std::string strJoined;
    for (size_t i = 0; i < vQueue.size(); ++i) {
        EXPECT_LE(vQueue[i].vBytes.size(), kBuildBufferSize);
        DecodedIcbm msg = QueuedIcbm(i);
        EXPECT_EQ(msg.snac.requestId, i);
        EXPECT_EQ(msg.cookie, CookieBytes(kPlainCookieHigh, kPlainCookieLow));
        strJoined += msg.text;
    }
    EXPECT_EQ(QueuedIcbm(0).text.size(), MaxMessageText(6));
    EXPECT_EQ(strJoined, strText);
    EXPECT_EQ(dwMesNum, 3u);
}

TEST_F(SendMessageTest, SendToNameUsesTheRosterAndIgnoresUnknownNames) {
    char szAnn[] = "Ann", szNobody[] = "Nobody", szText[] = "hello Ann";
    SendToName(szNobody, szText);
    EXPECT_EQ(lpdgManager->QueueLength(), 0u);
    SendToName(szAnn, szText);
    DecodedIcbm msg = QueuedIcbm(0);
    EXPECT_EQ(msg.recipient, "100002");
    EXPECT_EQ(msg.text, "hello Ann");
    EXPECT_EQ(msg.cookie, CookieBytes(kPlainCookieHigh, kPlainCookieLow));
}

TEST_F(SendMessageTest, ANullSocketMeansTheMainConnection) {
    // The pointer is static so that the captureless lambda can return it. Its value is its own
    // address, which is not null and can be told from any other socket.
    static TCustomWinSocket* lpMain;
    lpMain = reinterpret_cast<TCustomWinSocket*>(&lpMain);
    vorbel::test::SetEngineHook<&EngineHooks::MainConnection>([] { return lpMain; });
    Reply("100002", "x");
    EXPECT_EQ(Queue()[0].lpSocket, static_cast<void*>(lpMain));
}

TEST_F(SendMessageTest, ConcurrentSendersGetUniqueNumbersInQueueOrder) {
    std::vector<std::thread> vThreads;
    for (int t = 0; t < 4; ++t)
        vThreads.emplace_back([] {
            char szUIN[] = "100002", szText[] = "concurrent";
            for (int i = 0; i < 50; ++i) SendOnUIN(szUIN, szText);
        });
    for (std::thread& t : vThreads) t.join();
    ASSERT_EQ(Queue().size(), 200u);
    // Number and queue place have to be taken in one step. If another thread could come in between
    // the two, number 8 might be queued ahead of 7 and requestId would differ from the index.
    std::vector<QueuedPacket> vQueue = Queue();
    for (unsigned int i = 0; i < 200; ++i) {
        DecodedIcbm msg;
        ASSERT_TRUE(vorbel::test::DecodeIcbm(vQueue[i].vBytes, &msg));
        EXPECT_EQ(msg.snac.requestId, i);
    }
}

TEST_F(SendMessageTest, LinesJoinedWhileTheSenderRunsAllArriveOnceAndInOrder) {
    Connection connection;
    ASSERT_TRUE(connection.Accepted());
    constexpr int kLines = 400;
    std::atomic<bool> fProducing{true};
    std::thread tProducer([&] {
        char szFrom[] = "100003", szTo[] = "100002";
        for (int i = 0; i < kLines; ++i)
            SendMessageICQ(szFrom, szTo, String(("line " + std::to_string(i)).c_str()),
                           connection.Socket(), false, true);
        // Cleared after the last line is queued. The sender tests the flag before the queue
        // length, so once it sees false the length it reads counts that last line; the other way
        // round it could stop with the line still waiting.
        fProducing = false;
    });
    std::thread tSender([&] {
        while (fProducing || lpdgManager->QueueLength() > 0) lpdgManager->SendDatagrams(1);
    });
    std::vector<std::string> vLines;
    unsigned int dwLastId = 0;
    bool fFirst = true;
    while (vLines.size() < static_cast<size_t>(kLines)) {
        std::vector<vorbel::test::DecodedFrame> vFrames = connection.ReadFrames(1, 5000);
        // No frame means that lines are missing; leaving the loop lets the count below report it
        // instead of waiting for ever.
        if (vFrames.empty()) break;
        // ReadFrames gives channel and data apart, while DecodeIcbm wants a whole FLAP frame, so
        // the six header bytes are put back: start byte, channel, the sequence as zero, and the
        // length high byte first.
        std::vector<uint8_t> vBytes = {0x2A,
                                       vFrames[0].channel,
                                       0,
                                       0,
                                       static_cast<uint8_t>(vFrames[0].data.size() >> 8),
                                       static_cast<uint8_t>(vFrames[0].data.size())};
        vBytes.insert(vBytes.end(), vFrames[0].data.begin(), vFrames[0].data.end());
        DecodedIcbm msg;
        ASSERT_TRUE(vorbel::test::DecodeIcbm(vBytes, &msg));
        // Joining uses up no number, so ids rise with each packet. The first one is let through
        // because it may be 0, which is not greater than the starting value of dwLastId.
        EXPECT_TRUE(fFirst || msg.snac.requestId > dwLastId);
        fFirst = false;
        dwLastId = msg.snac.requestId;
        size_t nStart = 0;
        for (size_t nEnd; (nEnd = msg.text.find("\r\n", nStart)) != std::string::npos;
             nStart = nEnd + 2)
            vLines.push_back(msg.text.substr(nStart, nEnd - nStart));
        vLines.push_back(msg.text.substr(nStart));
    }
    tProducer.join();
    tSender.join();
    ASSERT_EQ(vLines.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(vLines[i], "line " + std::to_string(i));
}

// The waiting line is found through an index per recipient instead of a walk of the queue.
// Whatever mix of relays, replies, sends from the front and clears, the queue must look
// exactly as the rule says: a relayed line joins the last waiting line with a text for the
// same recipient when the joined text stays within 212 bytes, else it is queued anew.
TEST_F(SendMessageTest, JoiningThroughTheIndexFollowsTheRuleOverLongMixedRuns) {
    struct Expected {
        bool fChat;
        unsigned int dwUIN;
        unsigned int dwId;
        std::string strText;
    };
    const char* const aszTo[] = {"100001", "100002", "100004", "100005"};
    std::vector<Expected> vModel;
    unsigned int dwSeed = 12345;
    auto next = [&](unsigned int nRange) {
        // A fixed seed makes each run the same, so a failing step can be repeated. The unsigned
        // product wraps, which is defined, and the shift drops the low bits, which repeat in short
        // cycles in this kind of generator.
        dwSeed = dwSeed * 1103515245u + 12345u;
        return (dwSeed >> 8) % nRange;
    };
    for (int nStep = 0; nStep < 4000; ++nStep) {
        unsigned int nAction = next(100);
        const char* szTo = aszTo[next(4)];
        unsigned int dwUIN = static_cast<unsigned int>(std::stoul(szTo));
        // About a fifth of the texts are empty, the rest have up to 119 letters, so pairs fall on
        // both sides of the limit: 119 + 2 + 119 is 240. The letter changes with the step, which
        // shows a line joined into the wrong packet.
        std::string strText(next(5) == 0 ? 0 : next(120), static_cast<char>('a' + nStep % 26));
        if (nAction < 60) {
            // Read before the call: the relay takes this number if it queues a new packet and
            // leaves the counter alone if it joins.
            unsigned int dwId = dwMesNum;
            Relay(szTo, strText);
            Expected* lpWaiting = nullptr;
            // The walk goes on to the end, so the last match wins. Empty lines are skipped, so an
            // earlier line with a text can still take the new one in when an empty one waits
            // behind it.
            for (Expected& e : vModel)
                if (e.fChat && e.dwUIN == dwUIN && !e.strText.empty()) lpWaiting = &e;
            if (lpWaiting != nullptr && lpWaiting->strText.size() + 2 + strText.size() <= 212)
                lpWaiting->strText += "\r\n" + strText;
            else
                vModel.push_back({true, dwUIN, dwId, strText});
        } else if (nAction < 70) {
            vModel.push_back({false, 0, dwMesNum, strText});
            Reply(szTo, strText);
        } else if (nAction < 98) {
            // DeletePacket returns false on an empty queue; the model then has no first entry to
            // erase.
            if (lpdgManager->DeletePacket()) vModel.erase(vModel.begin());
        } else {
            // Clearing has to forget the index as well, or the next relay could be joined to a
            // packet that is gone.
            lpdgManager->EmptyQueue();
            vModel.clear();
        }
        // Decoding the whole queue at each step would be slow. The last step, 3999, is named
        // because it is no multiple of 50.
        if (nStep % 50 != 0 && nStep != 3999) continue;
        std::vector<QueuedPacket> vQueue = Queue();
        ASSERT_EQ(vQueue.size(), vModel.size()) << "step " << nStep;
        for (size_t i = 0; i < vQueue.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(nStep) + ", packet " + std::to_string(i));
            DecodedIcbm msg;
            ASSERT_TRUE(vorbel::test::DecodeIcbm(vQueue[i].vBytes, &msg));
            EXPECT_EQ(vQueue[i].fChatMessage, vModel[i].fChat);
            EXPECT_EQ(msg.snac.requestId, vModel[i].dwId);
            EXPECT_EQ(msg.text, vModel[i].strText);
            if (vModel[i].fChat) {
                EXPECT_EQ(vQueue[i].dwRecipientUIN, vModel[i].dwUIN);
            }
        }
    }
}

}  // namespace
