// The interpreter: word splitting, the preamble, every row of the rights rules for each
// kind of sender, the stranger text and console lines.
#include <cstring>
#include <regex>

#include "bot/ChatBotFixture.h"
#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "bot/Interpreter.h"
#include "plugin/HandOff.h"
#include "settings/Settings.h"

namespace {

// One input line and what SplitWords must make of it. A blank after a word is enough to set the
// flag of the next one, so a flag can be true beside an empty string: "/mpwd \r\n" gives fArg1
// with strArg1 "", because the line ends form the word and are then cut away.
struct SplitCase {
    const char* szText;
    const char* szCmd;
    const char* szArg1;
    const char* szArg2;
    bool fArg1;
    bool fArg2;
    // True only if a further word follows the second argument: "/pm Ann see you soon" sets it,
    // while the lone trailing blank of "x  y   z " does not.
    bool fMore;
};

// Only the space separates words. A tab or a CR inside a word stays in it, as in "a\tb" and
// "a\rb", and CR and LF are cut only from a word's end, however many there are.
const SplitCase kSplitCases[] = {
    {"/in Bob\r\n", "/in", "Bob", "", true, false, false},
    {"   /chat", "/chat", "", "", false, false, false},
    {"", "", "", "", false, false, false},
    {"     ", "", "", "", false, false, false},
    {"\r\n", "", "", "", false, false, false},
    {"a\tb  c", "a\tb", "c", "", true, false, false},
    {"/mpwd \r\n", "/mpwd", "", "", true, false, false},
    {"/pm Ann see you soon", "/pm", "Ann", "see", true, true, true},
    {"x  y   z ", "x", "y", "z", true, true, false},
    {"/add 123 Bob\r\r\n\n", "/add", "123", "Bob", true, true, false},
    {"a\rb c", "a\rb", "c", "", true, false, false},
};

TEST(SplitWords, BlanksSeparateAndLineEndsAreCutFromEachWord) {
    for (const SplitCase& c : kSplitCases) {
        // PrintToString shows CR, LF and tab as escapes, so a failing row can be told from its
        // neighbours in the output.
        SCOPED_TRACE(testing::PrintToString(std::string(c.szText)));
        BotWords words = SplitWords(c.szText);
        EXPECT_STREQ(words.strCmd.c_str(), c.szCmd);
        EXPECT_STREQ(words.strArg1.c_str(), c.szArg1);
        EXPECT_STREQ(words.strArg2.c_str(), c.szArg2);
        EXPECT_EQ(words.fArg1, c.fArg1);
        EXPECT_EQ(words.fArg2, c.fArg2);
        EXPECT_EQ(words.fMore, c.fMore);
    }
    // The offset counts from the start of the text: "/pm " and "Ann " take four characters each,
    // so 8 is the "s" of "see". From there the text still holds "see you soon", whereas strArg2
    // has only "see".
    EXPECT_EQ(SplitWords("/pm Ann see you soon").nArg2Offset, 8u);
}

using Interpreter = ChatBot;

// Not a UIN but a marker: the rights test sends rows with this sender through Console() instead of
// Icq().
constexpr const char* kConsole = "console";
constexpr const char* kAdminUIN = "200";
constexpr const char* kModerUIN = "300";
constexpr const char* kMemberUIN = "400";
// Must stay out of the roster, since being unknown is what makes this sender a stranger; the
// rights test checks that at its end.
constexpr const char* kStrangerUIN = "500";
constexpr const char* kBannedUIN = "600";

// One line from one sender under one set of switches. The sender's kind comes from the roster the
// test sets up, not from the number itself.
struct RightsCase {
    const char* szSender;
    const char* szText;
    bool fBot;
    // With the bot off, a member's "/chat" is swallowed (result true) while this is false, and is
    // left as ordinary text (result false) when it is true. A banned sender gets silence either
    // way.
    bool fSendCmdBotOff;
    // Lets moderators use their commands while the bot is off. For "/opt" opened to moderators,
    // false gives the "chat-bot is off" refusal and true gives the options.
    bool fEnableModerBotOff;
    bool fForModer;  // of the command in the text
    // Decides whether a refused moderator is told so. Members get no refusal text even when it is
    // true, as their "/opt" row shows.
    bool fSayCmd;
    // Makes an unknown slash word count as ordinary text. A member's "/IN" then returns false just
    // as "hello" does, and a stranger's "/nocmd" brings the info text; otherwise both are
    // swallowed with true.
    bool fSndErr;
    // True means the line was dealt with, even if silently, as for a refused or banned sender.
    // False leaves it as not handled, for example a member's "hello".
    bool fResult;
    const char* szReply;  // the start of the one reply, or null for none
};

// These are compared as the start of a reply, so the part that follows may vary. The two refusals
// still cannot be mixed up: after "rights" one goes on with a full stop, the other with a blank
// and a bracket.
const char kOptions[] = "***options***";
const char kOnline[] = "***online***";
const char kRights[] = "You have not enough rights.";
const char kRightsBotOff[] = "You have not enough rights (chat-bot is off).";
const char kWrong[] = "Wrong password.";
const char kEngine[] = "Engine: ";

// sender, text, fBot, fSendCmdBotOff, fEnableModerBotOff, fForModer, fSayCmd, fSndErr
const RightsCase kRightsCases[] = {
    {kAdminUIN, "/opt", true, false, false, false, true, false, true, kOptions},
    {kAdminUIN, "/opt", false, false, false, false, true, false, true, kOptions},
    {kAdminUIN, "/chat", false, false, false, false, true, false, true, kOnline},
    {kAdminUIN, "/kick 100000", false, false, false, false, false, false, true,
     "It's imposible to do! Believe me."},
    {kAdminUIN, "/exton", true, false, false, false, true, false, true, nullptr},
    {kAdminUIN, "/extoff", true, false, false, false, true, false, true, nullptr},

    {kModerUIN, "/opt", true, false, false, false, true, false, true, kRights},
    {kModerUIN, "/opt", true, false, false, false, false, false, true, nullptr},
    {kModerUIN, "/opt", true, false, false, true, true, false, true, kOptions},
    {kModerUIN, "/opt", false, false, false, true, true, false, true, kRightsBotOff},
    {kModerUIN, "/opt", false, false, false, true, false, false, true, nullptr},
    {kModerUIN, "/opt", false, false, true, true, true, false, true, kOptions},
    {kModerUIN, "/chat", true, false, false, false, true, false, true, kOnline},
    {kModerUIN, "/chat", false, false, false, false, true, false, true, kRightsBotOff},
    {kModerUIN, "/chat", false, false, false, false, false, false, true, nullptr},
    {kModerUIN, "/chat", false, true, true, false, true, false, true, kOnline},
    {kModerUIN, "/kick 400", true, false, false, false, true, false, true, kRights},
    {kModerUIN, "/kick 400", false, false, false, false, true, false, true, kRights},
    {kModerUIN, "/login wrong", false, false, false, false, true, false, true, kWrong},
    {kModerUIN, "/pm Mem hi", true, false, false, false, true, false, true, kRights},
    {kModerUIN, "/apwd secret", true, false, false, true, true, false, true, nullptr},
    {kModerUIN, "/exton", true, false, false, false, true, false, true, kRights},
    {kModerUIN, "hello", false, false, false, false, true, false, false, nullptr},

    {kMemberUIN, "/chat", true, false, false, false, true, false, true, kOnline},
    {kMemberUIN, "/opt", true, false, false, false, true, false, true, nullptr},
    {kMemberUIN, "/chat", false, false, false, false, true, false, true, nullptr},
    {kMemberUIN, "/chat", false, true, false, false, true, false, false, nullptr},
    {kMemberUIN, "/?", false, false, false, false, true, false, true, nullptr},
    {kMemberUIN, "/login wrong", false, false, false, false, true, false, true, kWrong},
    {kMemberUIN, "hello", true, false, false, false, true, false, false, nullptr},
    {kMemberUIN, "hello", false, false, false, false, true, false, false, nullptr},
    {kMemberUIN, "/IN", true, false, false, false, true, false, true, nullptr},
    {kMemberUIN, "/IN", true, false, false, false, true, true, false, nullptr},
    {kMemberUIN, "/about", true, false, false, false, true, false, true, kEngine},

    {kStrangerUIN, "hello", true, false, false, false, true, false, true,
     "ICQ chat is running here."},
    {kStrangerUIN, "hello", false, false, false, false, true, false, false, nullptr},
    {kStrangerUIN, "/chat", true, false, false, false, true, false, true, nullptr},
    {kStrangerUIN, "/?", true, false, false, false, true, false, true, nullptr},
    {kStrangerUIN, "/about", true, false, false, false, true, false, true, kEngine},
    {kStrangerUIN, "/about", false, false, false, false, true, false, true, nullptr},
    {kStrangerUIN, "/login wrong", false, false, false, false, true, false, true, kWrong},
    {kStrangerUIN, "/nocmd", true, false, false, false, true, false, true, nullptr},
    {kStrangerUIN, "/nocmd", true, false, false, false, true, true, true,
     "ICQ chat is running here."},

    {kBannedUIN, "/in Bob", true, false, false, false, true, false, true, nullptr},
    {kBannedUIN, "/login adm1n", true, false, false, false, true, false, true, nullptr},
    {kBannedUIN, "hello", true, false, false, false, true, false, true, nullptr},
    {kBannedUIN, "/about", false, true, false, false, true, false, true, nullptr},

    {kConsole, "/opt", true, false, false, false, true, false, true, kOptions},
    {kConsole, "/opt", false, false, false, false, true, false, true, kOptions},
    {kConsole, "/IN", true, false, false, false, true, false, true, nullptr},
};

// All rows run against one roster, so a row must not change who anyone is, or later rows would
// test a different sender. That is why the login rows for unbanned senders use a wrong password
// and the moderator's kick of the member is one that gets refused.
TEST_F(Interpreter, RightsRulesForEveryKindOfSender) {
    Admin(kAdminUIN, "Ada", true);
    Moder(kModerUIN, "Mod", true);
    Member(kMemberUIN, "Mem");
    Banned(kBannedUIN, "Ban");
    for (const RightsCase& c : kRightsCases) {
        SCOPED_TRACE(std::string(c.szSender) + " " + c.szText + " bot " + (c.fBot ? "on" : "off"));
        // Every switch is set anew for each row, because the values of the row before are still in
        // force.
        fBot = c.fBot;
        fSendCmdBotOff = c.fSendCmdBotOff;
        fEnableModerBotOff = c.fEnableModerBotOff;
        fSayCmd = c.fSayCmd;
        fSndErr = c.fSndErr;
        // Looks up the same first word the interpreter will see. An id of 0 means the word is no
        // command, as with "hello", and then there is no moderator flag to set.
        uint16_t nId = lpctCommandsTable->GetCommandId(SplitWords(c.szText).strCmd);
        if (nId) lpctCommandsTable->SetEnableForModerators(nId, c.fForModer);

        bool fConsole = std::string(c.szSender) == kConsole;
        std::vector<std::string> vReplies;
        if (fConsole) {
            EXPECT_EQ(Console(c.szText), c.fResult);
            vReplies = ConsoleLines();
            // A console command answers on the console only; nothing may go out to the members.
            EXPECT_TRUE(Sent().empty());
        } else {
            EXPECT_EQ(Icq(c.szSender, c.szText), c.fResult);
            std::vector<SentMessage> vSent = Sent();
            for (const SentMessage& message : vSent) {
                // A reply goes back to the sender alone, so a message to any other roster entry
                // fails the row.
                EXPECT_EQ(message.strTo, c.szSender);
                EXPECT_TRUE(message.fBotMark);
                vReplies.push_back(message.strText);
            }
        }
        if (c.szReply) {
            // ASSERT rather than EXPECT, since the next line reads vReplies[0]. A missing reply
            // therefore ends the whole test, not just this row.
            ASSERT_FALSE(vReplies.empty());
            EXPECT_EQ(vReplies[0].rfind(c.szReply, 0), 0u) << vReplies[0];
            // A console answer may be split over several lines, so only ICQ replies are held to
            // exactly one message.
            if (!fConsole) {
                EXPECT_EQ(vReplies.size(), 1u);
            }
        } else {
            // The streamed vReplies[0] is evaluated only when the check fails, that is, when there
            // is an element to show.
            EXPECT_TRUE(vReplies.empty()) << vReplies[0];
        }
        // Closes the command to moderators again, so that a row such as "/opt" with fForModer true
        // leaves nothing behind in the table.
        if (nId) lpctCommandsTable->SetEnableForModerators(nId, false);
    }
    // Nothing above changed anyone's standing.
    EXPECT_TRUE(lpclList->IsAdminByUIN(kAdminUIN));
    EXPECT_TRUE(lpclList->IsModerByUIN(kModerUIN));
    EXPECT_TRUE(lpclList->IsChatByUIN(kMemberUIN));
    EXPECT_TRUE(lpclList->IsBanByUIN(kBannedUIN));
    EXPECT_FALSE(lpclList->IsContactInListByUIN(kStrangerUIN));
}

// The result is true although nothing happens: the line counts as dealt with, so "/in Bob" neither
// renames the entry nor lets the sender into the chat.
TEST_F(Interpreter, BannedSenderChangesNothing) {
    Banned(kBannedUIN, "Ban");
    EXPECT_TRUE(Icq(kBannedUIN, "/in Bob"));
    EXPECT_STREQ(lpclList->GetContactName(kBannedUIN).c_str(), "Ban");
    EXPECT_FALSE(lpclList->IsChatByUIN(kBannedUIN));
    EXPECT_FALSE(lpclList->IsContactInListByName("Bob"));
}

TEST_F(Interpreter, PreambleRefusesMissingPieces) {
    EXPECT_FALSE(Icq(kMemberUIN, ""));
    // ICQ mode needs a socket to answer on and a sender to answer to; lacking either, BotFuncs
    // returns false before "/about" is answered. The cast is there because its first parameter is
    // a plain char*.
    EXPECT_FALSE(BotFuncs(const_cast<char*>("400"), String("/about"), nullptr, kModeICQ));
    EXPECT_FALSE(BotFuncs(const_cast<char*>(""), String("/about"), csMain.Socket, kModeICQ));
    EXPECT_TRUE(Sent().empty());

    // Without its own UIN the console says once what to fill, not a line for every line.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(BotFuncs(const_cast<char*>(""), String("/opt"), nullptr, kModeConsole));
    EXPECT_FALSE(BotFuncs(const_cast<char*>(""), String("hello"), nullptr, kModeConsole));
    std::string strErr = testing::internal::GetCapturedStderr();
    // Position 0 means nothing was printed ahead of the message. The path before AccList.ini
    // depends on the setup, so the text is checked in two pieces around it.
    EXPECT_EQ(strErr.find("The bot's own UIN is not set: fill UIN= in section [User] of "), 0u)
        << strErr;
    EXPECT_NE(strErr.find("AccList.ini, then start the bot again. Console lines are ignored"),
              std::string::npos)
        << strErr;
    EXPECT_EQ(strErr.find('\n'), strErr.size() - 1) << strErr;  // one line only
}

struct StrangerCase {
    bool fEndMessage;
    const char* szInfo;
    const char* szExpected;
};

// The info text is closed with CR LF, except when it is empty and no instructions follow: then the
// message is empty but still sent. "Two\nlines\r\nand\n" becomes three CR LF lines, and the
// closing CR LF comes on top, hence the double one at the end.
const StrangerCase kStrangerCases[] = {
    {false, "ICQ chat is running here.", "ICQ chat is running here.\r\n"},
    {false, "", ""},
    {true, "Info",
     "Info\r\nSend:\r\n/in YOUR_NICK\r\nto enter, or:\r\n/in\r\nif you are already registered"},
    {true, "",
     "\r\nSend:\r\n/in YOUR_NICK\r\nto enter, or:\r\n/in\r\nif you are already registered"},
    // An info text with LF line ends (or mixed ones) is sent with CR LF alone.
    {false, "Two\nlines\r\nand\n", "Two\r\nlines\r\nand\r\n\r\n"},
    {true, "I\nJ",
     "I\r\nJ\r\nSend:\r\n/in YOUR_NICK\r\nto enter, or:\r\n/in\r\nif you are already registered"},
};

TEST_F(Interpreter, StrangerTextWithAndWithoutInstructions) {
    for (const StrangerCase& c : kStrangerCases) {
        SCOPED_TRACE(c.szExpected);
        fEndMessage = c.fEndMessage;
        std::strcpy(szBotInfo, c.szInfo);
        EXPECT_TRUE(Icq(kStrangerUIN, "hi there"));
        std::vector<SentMessage> vSent = Sent();
        ASSERT_EQ(vSent.size(), 1u);
        EXPECT_EQ(vSent[0].strTo, kStrangerUIN);
        EXPECT_EQ(vSent[0].strText, c.szExpected);
        EXPECT_TRUE(vSent[0].fBotMark);
        // An answer to one stranger is not a chat line, unlike the broadcasts of the console test
        // below.
        EXPECT_FALSE(vSent[0].fChatLine);
    }
}

TEST_F(Interpreter, StrangerInstructionsShowTheCommandWordOfTheTable) {
    fEndMessage = true;
    std::strcpy(szBotInfo, "I");
    // Without the rename the expected text below would be meaningless, so a failure stops here.
    // The new word has to appear in both places of the instructions.
    ASSERT_EQ(lpctCommandsTable->ChangeCommand(kCmdIn, String("/enter")), kCmdDone);
    EXPECT_TRUE(Icq(kStrangerUIN, "hi"));
    EXPECT_EQ(SentTo(kStrangerUIN),
              std::vector<std::string>{"I\r\nSend:\r\n/enter YOUR_NICK\r\nto enter, or:\r\n"
                                       "/enter\r\nif you are already registered"});
}

// Follows one console line to its three destinations: the console itself, the queue for the
// scripts and each member. The first and last get the prefixes, the scripts the bare text.
TEST_F(Interpreter, ConsoleLineIsShownAndBroadcastWithPrefixes) {
    Member("200", "Ann");
    Member("300", "Bea");
    fShowTime = false;
    fShowNick = true;
    EXPECT_TRUE(Console("hi"));
    EXPECT_EQ(ConsoleLines(), std::vector<std::string>{"admin: hi"});
    // The scripts get the text as typed, from the own account's roster name, after the
    // joins of the members that came before it.
    std::vector<ICQMessage> vHandOff;
    hoICQMessages.TakeAll(vHandOff);
    ASSERT_FALSE(vHandOff.empty());
    // Looks at all entries but the last. Writing i + 1 < size() avoids size() - 1, which would
    // wrap around for an empty list.
    for (std::size_t i = 0; i + 1 < vHandOff.size(); ++i)
        EXPECT_EQ(vHandOff[i].nKind, kEventJoin) << vHandOff[i].szICQFrom;
    EXPECT_EQ(vHandOff.back().nKind, kEventMessage);
    EXPECT_STREQ(vHandOff.back().szICQFrom, "admin");
    EXPECT_STREQ(vHandOff.back().szICQMessage, "hi");
    std::vector<SentMessage> vSent = Sent();
    ASSERT_EQ(vSent.size(), 2u);
    EXPECT_EQ(vSent[0].strTo, "200");
    EXPECT_EQ(vSent[1].strTo, "300");
    for (const SentMessage& message : vSent) {
        EXPECT_EQ(message.strText, "admin: hi");
        EXPECT_TRUE(message.fBotMark);
        EXPECT_TRUE(message.fChatLine);
    }

    fShowTime = true;
    EXPECT_TRUE(Console("again"));
    ASSERT_EQ(ConsoleLines().size(), 1u);
    // regex_match has to cover the whole line, so the time must come first, in two-digit groups,
    // with nothing before or after.
    EXPECT_TRUE(
        std::regex_match(ConsoleLines()[0], std::regex(R"(\[\d\d:\d\d:\d\d\] admin: again)")))
        << ConsoleLines()[0];
    // Two again, not four: the messages of the first line are no longer counted here.
    EXPECT_EQ(Sent().size(), 2u);

    // With the bot off, plain console text is neither shown nor sent and the result is false,
    // while console commands such as "/opt" still work.
    fBot = false;
    EXPECT_FALSE(Console("quiet"));
    EXPECT_TRUE(ConsoleLines().empty());
    EXPECT_TRUE(Sent().empty());
}

// The same line under both values of fSndErr: first it is broadcast as chat, slash included, then
// it is swallowed. The console gets true both times, where a member's unknown word gives false in
// the first case.
TEST_F(Interpreter, ConsoleSlashWordThatIsNoCommand) {
    Member("200", "Ann");
    fShowNick = false;
    fShowTime = false;
    fSndErr = true;
    EXPECT_TRUE(Console("/dance now"));
    EXPECT_EQ(SentTo("200"), std::vector<std::string>{"/dance now"});
    fSndErr = false;
    EXPECT_TRUE(Console("/dance now"));
    EXPECT_TRUE(ConsoleLines().empty());
    EXPECT_TRUE(Sent().empty());
}

// Each character of an argument becomes one asterisk, so "secret" gives six, while blanks and line
// ends keep their places. The command word must match the table exactly: "/LOGIN" is no command
// there and its line stays as it is.
TEST(MaskPasswordCommand, PasswordArgumentsBecomeAsterisks) {
    CmdTable table;
    table.AddBuiltInCommands();
    CmdTable* lpSaved = lpctCommandsTable;
    // MaskPasswordCommand reads the global table, so the test lends it a local one. The checks are
    // EXPECTs, which do not leave the function, so the old pointer is put back before the local
    // table is destroyed.
    lpctCommandsTable = &table;
    EXPECT_STREQ(MaskPasswordCommand(String("/login secret")).c_str(), "/login ******");
    EXPECT_STREQ(MaskPasswordCommand(String("  /apwd ab cd\r\n")).c_str(), "  /apwd ** **\r\n");
    EXPECT_STREQ(MaskPasswordCommand(String("/mpwd x")).c_str(), "/mpwd *");
    EXPECT_STREQ(MaskPasswordCommand(String("/login")).c_str(), "/login");
    EXPECT_STREQ(MaskPasswordCommand(String("/in secret")).c_str(), "/in secret");
    EXPECT_STREQ(MaskPasswordCommand(String("/LOGIN secret")).c_str(), "/LOGIN secret");
    lpctCommandsTable = lpSaved;
}

}  // namespace
