// Incoming messages end to end inside the engine: a SNAC as the server sends it, through
// the family-4 handler, the real interpreter and the real broadcast, to the ICBM packets in
// the outgoing queue, the console lines, the history and the hand-off to the scripts.
#include <regex>

#include "oscar/MessageFixture.h"
#include "settings/Console.h"

namespace vorbel {
namespace test {
namespace {

// With names on and times off, a relayed line reads "Ann: text". Ann sends in most tests and Bob
// is then the only other member, so one sent message means one complete relay. Tests that need
// other settings change the flags themselves.
class Incoming : public MessageTest {
protected:
    void SetUp() override {
        MessageTest::SetUp();
        fShowTime = false;
        fShowNick = true;
        fShowAdmin = false;
        Member("100002", "Ann");
        Member("100003", "Bob");
    }
};

TEST_F(Incoming, AMembersLineReachesTheOtherMembersAndTheScripts) {
    Receive(Channel1("100002", {TextFragment("hello all")}));
    // Reading the sent messages also takes them out, so a later call returns just what was sent
    // since. HandedToScripts works the same way.
    std::vector<Sent> vSent = SentMessages();
    ASSERT_EQ(vSent.size(), 1u);  // not Ann herself, not the bot's own account
    EXPECT_EQ(vSent[0].strTo, "100003");
    EXPECT_EQ(vSent[0].strText, "Ann: hello all");
    // Relayed lines carry the mark by which an incoming message is kept from being relayed again.
    // Without it two bots in each other's chats could pass one line back and forth without end.
    EXPECT_TRUE(vSent[0].fBotMark);
    std::vector<ICQMessage> vScripts = HandedToScripts();
    ASSERT_EQ(vScripts.size(), 1u);
    // Scripts get the sender's name and the bare text in separate fields, while members get both
    // joined in one line.
    EXPECT_STREQ(vScripts[0].szICQFrom, "Ann");
    EXPECT_STREQ(vScripts[0].szICQMessage, "hello all");
    EXPECT_EQ(vConsole, (std::vector<std::string>{"Ann: hello all"}));
}

TEST_F(Incoming, AMessageIsOneLineWhateverItsFragmentsAndItsTextIsBounded) {
    struct Row {
        std::vector<std::string> vFragments;
        std::string strLine;  // what scripts get
    };
    // Only the first fragment counts, whether 2 or 300 follow one another. The 9000-byte text is
    // cut to kICQMessageSize - 1 characters, which leaves the last byte of the script's buffer for
    // the terminating zero.
    const Row kRows[] = {
        {{"one", "two"}, "one"},
        {std::vector<std::string>(300, "x"), "x"},
        {{std::string(9000, 'a')}, std::string(kICQMessageSize - 1, 'a')},
    };
    for (const Row& row : kRows) {
        vConsole.clear();
        std::vector<std::string> vBodies;
        for (const std::string& strText : row.vFragments) vBodies.push_back(TextFragment(strText));
        // The result is dropped on purpose: the call empties the hand-off, so that the count below
        // covers this row's message alone.
        HandedToScripts();
        Receive(Channel1("100002", vBodies));
        std::vector<ICQMessage> vScripts = HandedToScripts();
        ASSERT_EQ(vScripts.size(), 1u) << row.vFragments.size();
        EXPECT_EQ(std::string(vScripts.back().szICQMessage), row.strLine);
        ASSERT_EQ(vConsole.size(), 1u);
        // The 16 spare bytes leave room for what the console puts before the text, here the five
        // characters of "Ann: ".
        EXPECT_LE(vConsole[0].size(), kMaxIncomingText + 16);
    }
}

// Each ":)" gains a '-' on the way to members and scripts, so 5 characters become 7. The console
// line keeps the text as it was typed.
TEST_F(Incoming, SmileysAreNormalisedOnlyForScriptsAndMembers) {
    Receive(Channel1("100002", {TextFragment("a:):)")}));
    EXPECT_EQ(vConsole, (std::vector<std::string>{"Ann: a:):)"}));
    std::vector<Sent> vSent = SentMessages();
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_EQ(vSent[0].strText, "Ann: a:-):-)");
    EXPECT_STREQ(HandedToScripts().at(0).szICQMessage, "a:-):-)");
}

TEST_F(Incoming, FcktlCopiesWithSmileysNormalisedIntoTheCallersBuffer) {
    unsigned char abSource[] = "a:):)b";
    // Each smiley adds a byte: 6 characters with two smileys become 8, and the terminating zero
    // makes 9, which fits into 12. The caller has to provide this room, as the function is given
    // only the source length.
    unsigned char abTarget[12];
    // The filling shows that Fcktl writes the terminating zero itself. The length 6 leaves out the
    // source's own zero, and without a new one the comparison would run on into the 'x' bytes.
    std::memset(abTarget, 'x', sizeof abTarget);
    EXPECT_TRUE(lpdgManager->Fcktl(abSource, abTarget, 6));
    EXPECT_STREQ(reinterpret_cast<char*>(abTarget), "a:-):-)b");

    unsigned char abPlain[] = "hello";
    unsigned char abShort[6];
    // The result is false where no smiley was changed, but the copy is made and terminated all the
    // same.
    EXPECT_FALSE(lpdgManager->Fcktl(abPlain, abShort, 3));  // only the first 3 bytes
    EXPECT_STREQ(reinterpret_cast<char*>(abShort), "hel");
}

TEST_F(Incoming, BotMarkedMessagesAreShownBareAndGoNowhere) {
    // This setting otherwise forces the time and the name onto the console line, so the bare line
    // below shows that the mark takes precedence over it.
    fShowAdmin = true;
    Receive(Channel1("100002", {TextFragment("relayed line")}, true));
    EXPECT_EQ(vConsole, (std::vector<std::string>{"relayed line"}));
    EXPECT_TRUE(SentMessages().empty());
    EXPECT_TRUE(HandedToScripts().empty());

    fShowAdmin = false;
    Receive(Channel1("100002", {TextFragment("next")}));  // the mark does not carry over
    EXPECT_EQ(SentMessages().size(), 1u);
}

// The sender is on no list, so the single answer goes back to that sender and neither Ann nor Bob
// gets anything. Only a piece of the answer is compared, which leaves its wording free to change.
TEST_F(Incoming, StrangersGetTheStrangerTextAndNothingIsRelayed) {
    fEndMessage = true;
    Receive(Channel1("100009", {TextFragment("hi there")}));
    std::vector<Sent> vSent = SentMessages();
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_EQ(vSent[0].strTo, "100009");
    EXPECT_NE(vSent[0].strText.find("/in YOUR_NICK"), std::string::npos);
    EXPECT_TRUE(HandedToScripts().empty());
    // The console names a sender without a roster name by its UIN.
    EXPECT_EQ(vConsole, (std::vector<std::string>{"100009: hi there"}));
}

TEST_F(Incoming, CyrillicFromUcs2OnChannel1AndUtf8OnChannel4ArriveAsTheSameCp1251) {
    const std::string strCp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2 \xA8\xB8";  // "Привет Ёё"
    const std::string strUtf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\x81\xD1\x91";
    // The length must be given because the space is the byte pair 00 20: a constructor that looks
    // for the end itself would stop at that zero after 12 bytes. Nine characters of two bytes each
    // make 18.
    const std::string strUcs2(
        "\x04\x1F\x04\x40\x04\x38\x04\x32\x04\x35\x04\x42\x00\x20\x04\x01\x04\x51", 18);

    Receive(Channel1("100002", {TextFragment(strUcs2, 2)}));
    // The lines are copied now because vConsole holds those of the latest Receive only, and the
    // second message replaces them.
    std::vector<std::string> vConsoleUcs2 = vConsole;
    std::vector<Sent> vFromUcs2 = SentMessages();
    Receive(Channel4("100002", kMsgPlain, strUtf8));
    std::vector<Sent> vFromUtf8 = SentMessages();

    ASSERT_EQ(vFromUcs2.size(), 1u);
    ASSERT_EQ(vFromUtf8.size(), 1u);
    EXPECT_EQ(vFromUcs2[0].strText, "Ann: " + strCp1251);
    EXPECT_EQ(vFromUtf8[0].strText, "Ann: " + strCp1251);
    // On the console both are the same UTF-8 text (channel 4 always shows both prefixes).
    ASSERT_EQ(vConsoleUcs2.size(), 1u);
    EXPECT_EQ(vConsoleUcs2[0], "Ann: " + strUtf8);
    ASSERT_EQ(vConsole.size(), 1u);
    EXPECT_TRUE(std::regex_match(vConsole[0], std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\] Ann: .*")));
    // The time prefix "[hh:mm:ss] " is 11 characters long. The clock is real, so the check above
    // tests only the shape of the prefix and this one the exact text after it.
    EXPECT_EQ(vConsole[0].substr(11), "Ann: " + strUtf8);
}

TEST_F(Incoming, Channel1Cp1251WithErAndEsIsRelayedUnchanged) {
    // In CP1251 these letters are the bytes D0 and D1, the same bytes that begin most Cyrillic
    // letters in UTF-8. A guess made from the bytes could therefore damage the text.
    const std::string strText = "\xD0\xD1 \xD0\xE0\xE7";  // "РС Раз": never read as UTF-8
    Receive(Channel1("100002", {TextFragment(strText)}));
    std::vector<Sent> vSent = SentMessages();
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_EQ(vSent[0].strText, "Ann: " + strText);
}

// The charset goes into channel 1 fragments only; for channel 4 rows it is not used, and the bytes
// themselves decide.
struct TextCase {
    const char* rule;
    bool fChannel4;
    unsigned charset;
    std::string bytes;
    std::string relayed;
};

TEST_F(Incoming, TextsAreDecodedByChannelAndCharacterSet) {
    // The pair D0 81 appears on both channels to show that the channel matters. On channel 4 it is
    // read as UTF-8 and becomes the one byte A8, while on channel 1 with charset 3 it stays two
    // bytes.
    const std::vector<TextCase> cases = {
        {"CP1251 with Er and Es on channel 1 unchanged", false, 0, "\xD0\xD1\xE0", "\xD0\xD1\xE0"},
        {"charset 3 on channel 1 unchanged", false, 3, "\xD0\x81", "\xD0\x81"},
        {"UCS-2 Yo, yo, Er on channel 1", false, 2, std::string("\x04\x01\x04\x51\x04\x20", 6),
         "\xA8\xB8\xD0"},
        {"UTF-8 Yo and yo on channel 4", true, 0, "\xD0\x81\xD1\x91", "\xA8\xB8"},
        {"UTF-8 hello on channel 4", true, 0, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
         "\xCF\xF0\xE8\xE2\xE5\xF2"},
        {"CP1251 without Er or Es on channel 4 unchanged", true, 0, "\xEF\xF0\xE8", "\xEF\xF0\xE8"},
    };
    // Without the name prefix the relayed line is the decoded text alone and can be compared with
    // the table directly.
    fShowNick = false;
    for (const TextCase& c : cases) {
        Receive(c.fChannel4 ? Channel4("100002", kMsgPlain, c.bytes)
                            : Channel1("100002", {TextFragment(c.bytes, c.charset)}));
        std::vector<Sent> vSent = SentMessages();
        ASSERT_EQ(vSent.size(), 1u) << c.rule;
        EXPECT_EQ(vSent[0].strText, c.relayed) << c.rule;
    }
}

TEST_F(Incoming, LongRosterNamesAreCutInTheNamePrefix) {
    const std::string strLong(40, 'N');
    Member("100007", strLong.c_str());
    Receive(Channel1("100007", {TextFragment("x")}));
    std::vector<Sent> vSent = SentMessages();
    // The new member is a third one, so the line now goes to both Ann and Bob.
    ASSERT_EQ(vSent.size(), 2u);
    // The prefix takes the first 29 of the name's 40 characters, and the colon and blank are added
    // after the cut.
    EXPECT_EQ(vSent[0].strText, strLong.substr(0, 29) + ": x");
    EXPECT_STREQ(HandedToScripts().at(0).szICQFrom,
                 strLong.c_str());  // the name itself stays whole
}

// The mask has one star for each character of the password: five for "adm1n", seven for "secret7".
// The command itself stays readable in both places.
TEST_F(Incoming, PasswordsOfCommandsNeverReachTheConsoleOrTheHistory) {
    fOutCmd = true;
    fHistCmd = true;
    fHist = true;
    Receive(Channel1("100002", {TextFragment("/login adm1n")}));
    ASSERT_EQ(vConsole.size(), 1u);
    EXPECT_EQ(vConsole[0], "Ann: /login *****");
    EXPECT_EQ(History().find("adm1n"), std::string::npos);
    EXPECT_NE(History().find("/login *****"), std::string::npos);

    // Not shown on the console, but written to the history: masked there too.
    fOutCmd = false;
    Receive(Channel1("100003", {TextFragment("/apwd secret7")}));
    EXPECT_TRUE(vConsole.empty());
    EXPECT_EQ(History().find("secret7"), std::string::npos);
    // The history line has its time although fShowTime is off, so its prefix does not follow the
    // setting that governs the relay.
    EXPECT_TRUE(std::regex_search(History(),
                                  std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\] Bob: /apwd \\*{7}\r\n")));
}

TEST_F(Incoming, ConsoleRulesFollowTheSettings) {
    // fShowAdmin forces both prefixes on the console, the relay keeps the settings.
    fShowNick = false;
    fShowAdmin = true;
    Receive(Channel1("100002", {TextFragment("x")}));
    ASSERT_EQ(vConsole.size(), 1u);
    EXPECT_TRUE(std::regex_match(vConsole[0], std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\] Ann: x")));
    EXPECT_EQ(SentMessages().at(0).strText, "x");

    // A command with fOutCmd on and fHistCmd off is shown but not written.
    fShowAdmin = false;
    fOutCmd = true;
    fHistCmd = false;
    fHist = true;
    Receive(Channel1("100002", {TextFragment("/chat")}));
    // The name is missing because fShowNick is still off from the first half of this test, and
    // with fShowAdmin off nothing forces it back.
    EXPECT_EQ(vConsole, (std::vector<std::string>{"/chat"}));
    EXPECT_EQ(History().find("/chat"), std::string::npos);
}

TEST_F(Incoming, BannedSendersAreDroppedSilentlyWithFOutBanOff) {
    // Eve is put on the roster first, since the ban is then set through her UIN.
    ASSERT_EQ(lpclList->AddContact("100004", "Eve"), kAddDone);
    lpclList->SetBanByUIN("100004", true);
    fOutBan = false;
    Receive(Channel1("100004", {TextFragment("spam")}));
    EXPECT_TRUE(vConsole.empty());
    EXPECT_TRUE(SentMessages().empty());
    EXPECT_TRUE(HandedToScripts().empty());

    fOutBan = true;  // shown, then the interpreter ignores it
    Receive(Channel1("100004", {TextFragment("spam")}));
    EXPECT_EQ(vConsole.size(), 1u);
    EXPECT_TRUE(SentMessages().empty());
    EXPECT_TRUE(HandedToScripts().empty());
}

TEST_F(Incoming, RefusedAndUnknownMessagesProduceTheirLinesOnly) {
    // A sender name over 15 characters is refused: nothing at all happens.
    Receive(Channel1("1234567890123456", {TextFragment("hello")}));
    EXPECT_TRUE(vConsole.empty());
    EXPECT_TRUE(SentMessages().empty());

    // Channel 2 from a sender without a roster name.
    Bytes b;
    // The message is built by hand as an eight-byte cookie, the channel number 2, the
    // length-prefixed sender name and two zero words, so it has no content after its header. The
    // empty brackets in the expected line are the name that the roster does not have.
    b.D(1).D(2).W(2).B(6).S("100009").W(0).W(0);
    Receive(Snac(0x0004, 0x0007, 0, b.s));
    EXPECT_EQ(vConsole,
              (std::vector<std::string>{"Can not get message from:", "100009 (), wrong format"}));

    // Other family-4 subtypes are ignored.
    Receive(Snac(0x0004, 0x000C, 0, "xyz"));
    EXPECT_TRUE(vConsole.empty());
}

// The lines are compared as a complete list, so an empty list means that the console must stay
// silent for that type.
struct SystemCase {
    unsigned type;
    std::string text;
    std::vector<std::string> lines;
};

TEST_F(Incoming, Channel4SystemMessagesGiveTheirConsoleLines) {
    const std::vector<SystemCase> cases = {
        {kMsgUrl, "ab", {"From: 100002 (Ann)", "Type: URL. Text: "}},
        {kMsgUrl, "123456http://x", {"From: 100002 (Ann)", "Type: URL. Text: http://x"}},
        {kMsgAuthDenied, "", {"Authorisation request was disabled by: 100002 (Ann)"}},
        {kMsgAdded, "", {"You were included by: 100002 (Ann)"}},
        {kMsgAutoAway, "123456gone", {"Auto message from: 100002 (Ann)", "Went away. Text: gone"}},
        {kMsgAutoBusy, "123456", {"Auto message from: 100002 (Ann)", "Busy: "}},
        {kMsgAutoNA, "123456x", {"Auto message from: 100002 (Ann)", "Unavailable. Text: x"}},
        {kMsgAutoDND, "123456x", {"Auto message from: 100002 (Ann)", "Don't disturb! Text: x"}},
        {kMsgAutoFFC, "123456x", {"Auto message from: 100002 (Ann)", "Ready to chat. Text: x"}},
        {0x42, "ignored", {}},
    };
    for (const SystemCase& c : cases) {
        Receive(Channel4("100002", c.type, c.text));
        EXPECT_EQ(vConsole, c.lines) << "type " << c.type;
        // These types are only reported: no packet of any kind goes out, not just no chat line.
        EXPECT_TRUE(SentSnacs().empty()) << "type " << c.type;
    }
    EXPECT_TRUE(HandedToScripts().empty());
}

TEST_F(Incoming, Channel4AuthorisationRequestIsGrantedWithFAskAuth) {
    fAskAuth = true;
    Receive(Channel4("55555", kMsgAuthRequest, "123456please"));
    EXPECT_EQ(vConsole, (std::vector<std::string>{"Authorisation request from: 55555 ()",
                                                  "Text: please", "Authorisation is done"}));
    std::vector<DecodedSnac> vSnacs = SentSnacs();
    ASSERT_EQ(vSnacs.size(), 1u);
    EXPECT_EQ(vSnacs[0].family, 0x0013);
    EXPECT_EQ(vSnacs[0].subtype, 0x001A);
    EXPECT_EQ(vSnacs[0].requestId, 0x0017u);
    // The answer is the length 5, the five digits of the UIN, a 1 that grants the request and an
    // empty reason as a two-byte zero length.
    EXPECT_EQ(vSnacs[0].body, (std::vector<uint8_t>{5, '5', '5', '5', '5', '5', 1, 0, 0}));

    fAskAuth = false;
    Receive(Channel4("55555", kMsgAuthRequest, "123456please"));
    // The request and its text are still shown, but the third line is missing because nothing was
    // granted.
    EXPECT_EQ(vConsole.size(), 2u);
    EXPECT_TRUE(SentSnacs().empty());
}

TEST_F(Incoming, MessageErrorRemovesTheUnreachableMember) {
    fOutOffline = true;
    // An error packet names no member; it carries only the request id of the message that failed.
    // This entry lets id 77 lead back to Bob.
    lpdgManager->AddIDForUIN(100003, 77);
    Receive(Snac(0x0004, 0x0001, 78, Bytes().W(4).s));  // an id nobody holds
    EXPECT_TRUE(vConsole.empty());
    EXPECT_TRUE(lpclList->IsChatByUIN("100003"));

    // The id matches but the code does not, so Bob stays. The entry must survive this error as
    // well, because the same id has to find him again below.
    Receive(Snac(0x0004, 0x0001, 77, Bytes().W(2).s));  // a rate error, not "not logged in"
    EXPECT_TRUE(lpclList->IsChatByUIN("100003"));

    // He is set on-line first, so that the off-line state checked afterwards can only come from
    // the error.
    lpclList->SetOnLineByUIN("100003", true);
    Receive(Snac(0x0004, 0x0001, 77, Bytes().W(4).s));
    EXPECT_FALSE(lpclList->IsChatByUIN("100003"));
    EXPECT_FALSE(lpclList->IsOnLineByUIN("100003"));
    ASSERT_EQ(vConsole.size(), 1u);
    // The expected text is written in CP1251 and converted, since console lines are UTF-8.
    EXPECT_EQ(vConsole[0],
              Cp1251ToUtf8("100003 (Bob) \xF3\xE4\xE0\xEB\xE5\xED(\xE0) \xE8\xE7 \xF7\xE0\xF2\xE0. "
                           "\xCF\xF0\xE8\xF7\xE8\xED\xE0: off-line"));
}

// The id and the code are the ones that remove Bob in the test above, so the setting alone makes
// the difference.
TEST_F(Incoming, MessageErrorIsIgnoredWithFOutOfflineOff) {
    fOutOffline = false;
    lpdgManager->AddIDForUIN(100003, 77);
    Receive(Snac(0x0004, 0x0001, 77, Bytes().W(4).s));
    EXPECT_TRUE(lpclList->IsChatByUIN("100003"));
    EXPECT_TRUE(vConsole.empty());
}

TEST_F(Incoming, MangledMessagesAreReadWithinTheirBounds) {
    // Both settings are on and id 5 is entered for Bob, so that damaged packets can also get into
    // the code that grants requests and removes members, and not stop at a switched-off check.
    fAskAuth = true;
    fOutOffline = true;
    lpdgManager->AddIDForUIN(100003, 5);
    // The starting packets cover both channels, single-byte and two-byte text, a request, a URL
    // and an error, so that each of these readers meets damaged input. There is no expected
    // output: the test is that reading them ends normally.
    Mutations(
        {Channel1("100002", {TextFragment("hello"), TextFragment(std::string("\x04\x10", 2), 2)}),
         Channel4("100002", kMsgPlain, "\xD0\x9F\xD1\x80"),
         Channel4("100009", kMsgAuthRequest, "123456x"), Channel4("100009", kMsgUrl, "123456url"),
         Snac(0x0004, 0x0001, 5, Bytes().W(4).s)},
        1500);
}

}  // namespace
}  // namespace test
}  // namespace vorbel
