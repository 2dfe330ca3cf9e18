// The chat membership commands: /in, /out, /chat, /login, /logout, /online, /?, /pm, /about.
#include <cstring>

#include "bot/ChatBotFixture.h"
#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "bot/Handlers.h"
#include "settings/Settings.h"

namespace {

using Membership = ChatBot;
using Texts = std::vector<std::string>;

const char kWelcomeAnn[] =
    "Welcome!.\r\nYou have entered the chat as: Ann\r\n/out - to leave the chat\r\n"
    "/? - a list of available commands";

// The client's line end must not become part of the nickname, which is why the name is compared
// exactly. The contacts file is read with no save call in between, so the command itself has to
// write it.
TEST_F(Membership, InWithNicknameAddsSavesAndWelcomes) {
    EXPECT_TRUE(Icq("200", "/in Ann\r\n"));
    EXPECT_EQ(SentTo("200"), Texts{kWelcomeAnn});
    EXPECT_TRUE(lpclList->IsChatByUIN("200"));
    EXPECT_STREQ(lpclList->GetContactName("200").c_str(), "Ann");
    std::string strFile = ReadWorkFile(kContactsFileName);
    EXPECT_NE(strFile.find("200"), std::string::npos) << strFile;
    EXPECT_NE(strFile.find("Ann"), std::string::npos) << strFile;
}

// The rename moves the contact as well as changing its name. Sorting ignores case: by byte value
// "Bob" would come before both "admin" and "alfred", since capitals precede small letters.
TEST_F(Membership, InRenamesAKnownContactAndSortsTheRoster) {
    Contact("200", "Ann");
    Contact("300", "alfred");
    EXPECT_TRUE(Icq("200", "/in Bob"));
    EXPECT_STREQ(lpclList->GetContactName("200").c_str(), "Bob");
    EXPECT_TRUE(lpclList->IsChatByUIN("200"));
    EXPECT_NE(ReadWorkFile(kContactsFileName).find("Bob"), std::string::npos);
    std::vector<ContactData> vRoster = lpclList->Snapshot();
    // The third entry is the bot's own account, "admin", which the fixture's roster already holds.
    ASSERT_EQ(vRoster.size(), 3u);
    EXPECT_STREQ(vRoster[0].strName.c_str(), "admin");
    EXPECT_STREQ(vRoster[1].strName.c_str(), "alfred");
    EXPECT_STREQ(vRoster[2].strName.c_str(), "Bob");
}

TEST_F(Membership, InRefusals) {
    Contact("300", "Cid");
    EXPECT_TRUE(Icq("200", "/in Cid"));
    EXPECT_EQ(SentTo("200"), Texts{"This NICK is not free.\r\nTry another NICK."});
    // A stranger has no stored nickname to fall back on, so a bare /in gets the usage text.
    EXPECT_TRUE(Icq("200", "/in"));
    EXPECT_EQ(SentTo("200"), Texts{"Usage: /in NICK"});
    EXPECT_FALSE(lpclList->IsContactInListByUIN("200"));

    // A nickname the roster cannot keep: the usage again, and no welcome.
    EXPECT_TRUE(Icq("200", "/in \r\n"));
    EXPECT_EQ(SentTo("200"), Texts{"Usage: /in NICK"});
    // A control character inside the nickname is refused outright, not stripped, and no contact is
    // left behind.
    EXPECT_TRUE(Icq("200", "/in Bad\x01Nick"));
    EXPECT_EQ(SentTo("200"), Texts{"Usage: /in NICK"});
    EXPECT_FALSE(lpclList->IsContactInListByUIN("200"));
    // A known contact enters under its nickname.
    Contact("500", "Eve");
    EXPECT_TRUE(Icq("500", "/in \r\n"));
    EXPECT_TRUE(lpclList->IsChatByUIN("500"));
    EXPECT_EQ(SentTo("500").size(), 1u);

    // Already a member: nothing at all.
    Member("400", "Dan");
    // A member cannot rename itself through /in: the new nickname is dropped without a word and
    // "Dan" stays.
    EXPECT_TRUE(Icq("400", "/in Dave"));
    EXPECT_TRUE(Sent().empty());
    EXPECT_STREQ(lpclList->GetContactName("400").c_str(), "Dan");
}

TEST_F(Membership, InWhenTheChatIsFull) {
    // The own account counts towards the limit, so one more member fills a chat of two.
    nUserLimit = 2;
    Member("200", "Ann");  // with the own account: two members
    EXPECT_TRUE(Icq("300", "/in Bea"));
    EXPECT_EQ(SentTo("300"), Texts{"You can not enter (chat is full)"});
    EXPECT_FALSE(lpclList->IsContactInListByUIN("300"));

    // An administrator gets in although the chat is full, and needs no nickname because the roster
    // already has one.
    Admin("400", "Boss");
    EXPECT_TRUE(Icq("400", "/in"));
    EXPECT_TRUE(lpclList->IsChatByUIN("400"));
    EXPECT_EQ(SentTo("400").size(), 1u);
}

TEST_F(Membership, InFromTheConsoleIsRefused) {
    // False marks a command the console may not run; the refusal is still printed there.
    EXPECT_FALSE(Console("/in Ann"));
    EXPECT_EQ(ConsoleLines(), Texts{"This command is not for console"});
    EXPECT_TRUE(Sent().empty());
}

// Settings for one greeting and the text they must give. fEndHello decides whether the lines with
// the nickname and the hints follow szHello.
struct WelcomeCase {
    bool fEndHello;
    const char* szHello;
    const char* szExpected;  // null: nothing sent
};

const WelcomeCase kWelcomeCases[] = {
    {true, "Hello",
     "Hello\r\nYou have entered the chat as: Ann\r\n/out - to leave the chat\r\n"
     "/? - a list of available commands"},
    {true, "",
     "You have entered the chat as: Ann\r\n/out - to leave the chat\r\n"
     "/? - a list of available commands"},
    {false, "Hello", "Hello"},
    {false, "", nullptr},
    {false, "Two\nlines", "Two\r\nlines"},  // LF line ends of the file are sent as CR LF
};

// The two parts are joined by a line break only when both exist: an empty greeting with fEndHello
// on starts directly at "You have entered". With both parts absent no message goes out, but the
// sender still becomes a member.
TEST_F(Membership, WelcomeText) {
    for (const WelcomeCase& c : kWelcomeCases) {
        SCOPED_TRACE(c.szHello);
        fEndHello = c.fEndHello;
        std::strcpy(szBotHelo, c.szHello);
        // Each case needs a fresh entry. Left in the roster as a member, 200 would get no answer
        // to /in from the second case on.
        lpclList->DelContactByUIN("200");
        EXPECT_TRUE(Icq("200", "/in Ann"));
        EXPECT_TRUE(lpclList->IsChatByUIN("200"));
        Texts vSent = SentTo("200");
        if (c.szExpected)
            EXPECT_EQ(vSent, Texts{c.szExpected});
        else
            EXPECT_TRUE(vSent.empty());
    }
}

TEST_F(Membership, WelcomeOfAUINTheRosterCannotHold) {
    EXPECT_TRUE(Icq("1234567890", "/in Zed"));
    EXPECT_FALSE(lpclList->IsContactInListByUIN("1234567890"));
    EXPECT_FALSE(lpclList->IsContactInListByName("Zed"));
    EXPECT_EQ(SentTo("1234567890"),
              Texts{"Welcome!.\r\nYou have entered the chat as: \r\n/out - to leave the chat\r\n"
                    "/? - a list of available commands"});
}

TEST_F(Membership, Out) {
    Member("200", "Ann");
    EXPECT_TRUE(Icq("200", "/out"));
    EXPECT_EQ(SentTo("200"), Texts{"You have left the chat."});
    EXPECT_FALSE(lpclList->IsChatByUIN("200"));

    // Not a member any more: nothing.
    EXPECT_TRUE(Icq("200", "/out"));
    EXPECT_TRUE(Sent().empty());

    // Turning fSayOut off silences only the farewell; the membership must end all the same. The
    // contact is put back first, because /out from a non-member would be silent anyway and prove
    // nothing.
    fSayOut = false;
    lpclList->SetChatByUIN("200", true);
    EXPECT_TRUE(Icq("200", "/out"));
    EXPECT_FALSE(lpclList->IsChatByUIN("200"));
    EXPECT_TRUE(Sent().empty());

    EXPECT_FALSE(Console("/out"));
    EXPECT_EQ(ConsoleLines(), Texts{"You can not run this command in console"});
}

// The list holds members only, in nickname order, so contact 400 is missing from it. Boss and Mod
// may ask for it without being members, and do not appear in it themselves.
TEST_F(Membership, ChatListsNicknamesOrUINsByRights) {
    Member("300", "bob");
    Member("200", "Ann");
    Contact("400", "Out");
    EXPECT_TRUE(Icq("200", "/chat"));
    EXPECT_EQ(SentTo("200"), Texts{"***online***\r\nadmin\r\nAnn\r\nbob"});

    Admin("500", "Boss");
    EXPECT_TRUE(Icq("500", "/chat"));
    EXPECT_EQ(SentTo("500"), Texts{"***online***\r\n100000 - admin\r\n200 - Ann\r\n300 - bob"});

    Moder("600", "Mod");
    EXPECT_TRUE(Icq("600", "/chat"));
    EXPECT_EQ(SentTo("600"), Texts{"***online***\r\nadmin\r\nAnn\r\nbob"});
    // Moderator rights alone show nicknames only. Opening the command to moderators is what adds
    // the UINs to their list.
    lpctCommandsTable->SetEnableForModerators(kCmdChat, true);
    EXPECT_TRUE(Icq("600", "/chat"));
    EXPECT_EQ(SentTo("600"), Texts{"***online***\r\n100000 - admin\r\n200 - Ann\r\n300 - bob"});
}

// The contacts are added with bob first, and the reply keeps that order instead of sorting by
// nickname. Boss and the bot's own account were not set online, so they are left out. An ordinary
// member gets no answer at all.
TEST_F(Membership, OnlineListsOnlineContactsInRosterOrder) {
    Contact("300", "bob");
    Contact("200", "Ann");
    lpclList->SetOnLineByUIN("300", true);
    lpclList->SetOnLineByUIN("200", true);
    Admin("400", "Boss");
    EXPECT_TRUE(Icq("400", "/online"));
    EXPECT_EQ(SentTo("400"), Texts{"***online***\r\n300 - bob\r\n200 - Ann"});
    Member("500", "Mem");
    EXPECT_TRUE(Icq("500", "/online"));
    EXPECT_TRUE(Sent().empty());
}

struct LoginCase {
    const char* szText;
    const char* szReply;
    bool fAdmin;
    bool fModer;
};

// The cases share one contact, so their order matters: the last login finds a moderator and must
// turn it into an administrator, with the moderator right gone. "m0der2" shows that a password
// followed by extra characters does not match, while the line end after "adm1n" is dropped before
// comparing.
TEST_F(Membership, LoginReplies) {
    const LoginCase kCases[] = {
        {"/login", "Usage: /login PASSWORD", false, false},
        {"/login nope", "Wrong password.", false, false},
        {"/login m0der2", "Wrong password.", false, false},
        {"/login m0der", "You have entered as MODERATOR. List of available commands: /?", false,
         true},
        {"/login adm1n\r\n", "You have entered as ADMIN. List of available commands: /?", true,
         false},
    };
    Member("200", "Ann");
    for (const LoginCase& c : kCases) {
        SCOPED_TRACE(c.szText);
        EXPECT_TRUE(Icq("200", c.szText));
        EXPECT_EQ(SentTo("200"), Texts{c.szReply});
        EXPECT_EQ(lpclList->IsAdminByUIN("200"), c.fAdmin);
        EXPECT_EQ(lpclList->IsModerByUIN("200"), c.fModer);
    }
    // Rights do not make anyone a member, nor take membership.
    EXPECT_TRUE(lpclList->IsChatByUIN("200"));
}

// A stranger who logs in needs a nickname, taken from its role. "Admin" belongs to 300 here, so a
// number is added and gives "Admin01"; "Moder" is free and is used as it is. The rights do not
// bring the newcomer into the chat.
TEST_F(Membership, LoginAddsStrangersUnderRoleNicknames) {
    Contact("300", "Admin");
    EXPECT_TRUE(Icq("200", "/login adm1n"));
    EXPECT_STREQ(lpclList->GetContactName("200").c_str(), "Admin01");
    EXPECT_TRUE(lpclList->IsAdminByUIN("200"));
    EXPECT_FALSE(lpclList->IsChatByUIN("200"));
    EXPECT_EQ(SentTo("200"), Texts{"You have entered as ADMIN. List of available commands: /?"});

    EXPECT_TRUE(Icq("400", "/login m0der"));
    EXPECT_STREQ(lpclList->GetContactName("400").c_str(), "Moder");
    EXPECT_TRUE(lpclList->IsModerByUIN("400"));

    // A UIN the roster cannot hold gets no rights.
    EXPECT_TRUE(Icq("12a", "/login adm1n"));
    EXPECT_FALSE(lpclList->IsContactInListByUIN("12a"));
}

TEST_F(Membership, LoginWithBothPasswordsUnsetOrEqual) {
    szAdminPassword[0] = 0;
    szModerPassword[0] = 0;
    Member("200", "Ann");
    // Only a line end follows the word, so nothing is left to compare after trimming. An unset
    // password must not match that, or anyone could become administrator.
    EXPECT_TRUE(Icq("200", "/login \r\n"));
    EXPECT_EQ(SentTo("200"), Texts{"Wrong password."});
    EXPECT_FALSE(lpclList->IsAdminByUIN("200"));

    // When both passwords are the same the administrator's wins, and the moderator right is not
    // given along with it.
    std::strcpy(szAdminPassword, "same");
    std::strcpy(szModerPassword, "same");
    EXPECT_TRUE(Icq("200", "/login same"));
    EXPECT_TRUE(lpclList->IsAdminByUIN("200"));
    EXPECT_FALSE(lpclList->IsModerByUIN("200"));
}

// With a limit of 3 the third wrong password is still answered, but it also bans the contact and
// takes it out of the chat. From then on even the right password is met with silence.
TEST_F(Membership, WrongPasswordsCountToABan) {
    lpclList->SetLoginLimit(3);
    Member("200", "Ann");
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(Icq("200", "/login guess"));
        EXPECT_EQ(SentTo("200"), Texts{"Wrong password."});
    }
    EXPECT_TRUE(lpclList->IsBanByUIN("200"));
    EXPECT_FALSE(lpclList->IsChatByUIN("200"));
    EXPECT_TRUE(Icq("200", "/login adm1n"));
    EXPECT_TRUE(Sent().empty());
    EXPECT_FALSE(lpclList->IsAdminByUIN("200"));

    fAutoBan = false;
    Member("300", "Bea");
    // Five failures exceed the same limit, but without fAutoBan they lead to no ban.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(Icq("300", "/login guess"));
    EXPECT_FALSE(lpclList->IsBanByUIN("300"));
}

TEST_F(Membership, Logout) {
    Admin("200", "Ann");
    EXPECT_TRUE(Icq("200", "/logout"));
    EXPECT_EQ(SentTo("200"), Texts{"You have left control panel."});
    EXPECT_FALSE(lpclList->IsAdminByUIN("200"));

    Moder("300", "Mod");
    // With fModerExitEnable off a moderator may not give up its rights, and the refusal leaves
    // them in place.
    fModerExitEnable = false;
    EXPECT_TRUE(Icq("300", "/logout"));
    EXPECT_EQ(SentTo("300"), Texts{"You have not enough rights."});
    EXPECT_TRUE(lpclList->IsModerByUIN("300"));
    // Opening /logout to moderators is enough to let it through, although fModerExitEnable is
    // still off. With fSayCmd off the confirmation is left out, so the lost right is the only sign
    // of success.
    lpctCommandsTable->SetEnableForModerators(kCmdLogout, true);
    fSayCmd = false;
    EXPECT_TRUE(Icq("300", "/logout"));
    EXPECT_TRUE(Sent().empty());
    EXPECT_FALSE(lpclList->IsModerByUIN("300"));

    // Neither right: nothing.
    EXPECT_TRUE(Icq("300", "/logout"));
    EXPECT_TRUE(Sent().empty());
}

// The console has rights of its own that /logout takes away. Without them /opt still returns true
// but prints nothing, so the test has to look at the lines and not at the result. Logging in by
// password brings the output back.
TEST_F(Membership, LogoutOnTheConsoleTakesTheConsolesRights) {
    EXPECT_TRUE(Console("/logout"));
    EXPECT_EQ(ConsoleLines(), Texts{"You have left control panel."});
    EXPECT_TRUE(Console("/opt"));
    EXPECT_TRUE(ConsoleLines().empty());
    EXPECT_TRUE(Console("/login adm1n"));
    EXPECT_EQ(ConsoleLines(), Texts{"You have entered as ADMIN. List of available commands: /?"});
    EXPECT_TRUE(Console("/opt"));
    EXPECT_FALSE(ConsoleLines().empty());
}

TEST_F(Membership, HelpListsByKindOfSender) {
    Member("200", "Ann");
    EXPECT_TRUE(Icq("200", "/?"));
    Texts vSent = SentTo("200");
    ASSERT_EQ(vSent.size(), 1u);
    // Every listed line is word, " - " and the description; /? itself comes last.
    std::string strExpected;
    // The order of this list is the order expected in the reply. An ordinary member sees these six
    // commands and /? only.
    for (unsigned nId : {kCmdIn, kCmdOut, kCmdChat, kCmdLogin, kCmdPm, kCmdAbout}) {
        strExpected += lpctCommandsTable->GetCommandName(nId).c_str();
        String strParam = lpctCommandsTable->GetCommandParam(nId);
        if (!strParam.IsEmpty()) strExpected += std::string(" ") + strParam.c_str();
        strExpected += std::string(" - ") + lpctCommandsTable->GetCommandAbout(nId).c_str();
        // The last command gets no line break here because the /? line below brings its own in
        // front.
        if (nId != kCmdAbout) strExpected += "\r\n";
    }
    strExpected += std::string("\r\n/? - ") + lpctCommandsTable->GetCommandAbout(kCmdHelp).c_str();
    EXPECT_EQ(vSent[0], strExpected);
    // The same bytes written out: the built-in words, hints and descriptions as users see them.
    EXPECT_EQ(vSent[0], "/in NICK - enter the chat (or just /in if you are registered)\r\n"
                        "/out - leave the chat\r\n"
                        "/chat - list the chat members\r\n"
                        "/login PASSWORD - become administrator or moderator by password\r\n"
                        "/pm NICK TEXT - send TEXT to one chat member only\r\n"
                        "/about - the engine's version and the project's address\r\n"
                        "/? - this list of commands");

    // An administrator sees every command, /? last.
    Admin("300", "Boss");
    EXPECT_TRUE(Icq("300", "/?"));
    vSent = SentTo("300");
    ASSERT_EQ(vSent.size(), 1u);
    std::string strAdmin = vSent[0];
    // Counting starts at 1 because the last line has no line break after it.
    std::size_t nLines = 1;
    for (char c : strAdmin) nLines += c == '\n';
    EXPECT_EQ(nLines, 32u);
    EXPECT_NE(strAdmin.find("/apwd PASSWORD - set the administrator password\r\n"),
              std::string::npos);
    EXPECT_NE(strAdmin.find("/add UIN [NICK] - put a contact into the chat"), std::string::npos);
    // Every line names its command and says what it does.
    std::size_t nStart = 0;
    // Each pass steps over the two bytes of CR LF. On the last line nEnd is the length of the
    // text, so nStart ends up past it and the loop stops.
    for (std::size_t nEnd; nStart <= strAdmin.size(); nStart = nEnd + 2) {
        nEnd = strAdmin.find("\r\n", nStart);
        if (nEnd == std::string::npos) nEnd = strAdmin.size();
        std::string strLine = strAdmin.substr(nStart, nEnd - nStart);
        std::size_t nDash = strLine.find(" - ");
        ASSERT_NE(nDash, std::string::npos) << strLine;
        EXPECT_EQ(strLine[0], '/') << strLine;
        // The 3 is the length of " - ", so this is the length of the description. "/out - leave
        // the chat" has 21 characters with the dash at 4, which leaves 14.
        EXPECT_GE(strLine.size() - nDash - 3, 10u) << strLine;
    }
    // The position after the last line break is where the last line starts, so equality means that
    // /? comes last.
    EXPECT_EQ(strAdmin.find("/? - "), strAdmin.rfind("\r\n") + 2);

    // A moderator also sees the commands opened to moderators.
    Moder("400", "Mod");
    // Only /kick is opened, so /ban must stay hidden from the moderator.
    lpctCommandsTable->SetEnableForModerators(kCmdKick, true);
    EXPECT_TRUE(Icq("400", "/?"));
    vSent = SentTo("400");
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_NE(vSent[0].find("/kick UIN - take a contact out of the chat and take its rights"),
              std::string::npos);
    EXPECT_EQ(vSent[0].find("/ban UIN - "), std::string::npos);
    EXPECT_NE(vSent[0].find("/in NICK - enter the chat"), std::string::npos);

    // Members while the chat-bot is off get nothing.
    fBot = false;
    fSendCmdBotOff = false;
    EXPECT_TRUE(Icq("200", "/?"));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(Membership, PrivateMessages) {
    Member("200", "Ann");
    Member("300", "Bob");
    // The double space must survive: the text is the rest of the line as typed, not words joined
    // again.
    EXPECT_TRUE(Icq("300", "/pm Ann see you  soon"));
    std::vector<SentMessage> vSent = Sent();
    // Sent covers all recipients, so one message means that the sender gets no copy.
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_EQ(vSent[0].strTo, "200");
    // The tag is two Cyrillic letters in CP1251, the encoding messages are sent in. The console
    // check at the end expects the same letters in UTF-8.
    EXPECT_EQ(vSent[0].strText, "[\xEF\xEC] Bob: see you  soon");
    EXPECT_TRUE(vSent[0].fBotMark);

    EXPECT_TRUE(Icq("300", "/pm Ann hi\r\n"));
    EXPECT_EQ(SentTo("200"), Texts{"[\xEF\xEC] Bob: hi"});
    // Exactly what was typed: a client's line end after the last of several words goes too.
    EXPECT_TRUE(Icq("300", "/pm Ann see you  soon\r\n"));
    EXPECT_EQ(SentTo("200"), Texts{"[\xEF\xEC] Bob: see you  soon"});
    // Only the line end at the very end is removed; the one inside the text stays.
    EXPECT_TRUE(Icq("300", "/pm Ann two\r\nlines\r\n"));
    EXPECT_EQ(SentTo("200"), Texts{"[\xEF\xEC] Bob: two\r\nlines"});
    // A nickname without text and a bare /pm are told apart by their error texts, and both errors
    // go to the sender.
    EXPECT_TRUE(Icq("300", "/pm Ann"));
    EXPECT_EQ(SentTo("300"), Texts{"Error: empty message was not sent"});
    EXPECT_TRUE(Icq("300", "/pm"));
    EXPECT_EQ(SentTo("300"), Texts{"Error: no NICK or empty message"});
    EXPECT_TRUE(Icq("300", "/pm Zed hi"));
    EXPECT_EQ(SentTo("300"), Texts{"Contact [Zed] is not in chat"});

    // Not a member: nothing.
    Contact("400", "Out");
    EXPECT_TRUE(Icq("400", "/pm Ann hi"));
    EXPECT_TRUE(Sent().empty());

    // On the console the private line shows there and goes nowhere.
    EXPECT_TRUE(Console("/pm Ann hello"));
    EXPECT_EQ(ConsoleLines(), Texts{"[\xD0\xBF\xD0\xBC] admin: hello"});
    EXPECT_TRUE(Sent().empty());
}

TEST_F(Membership, AboutShowsTheEngineAndTheAddressSetting) {
    EXPECT_TRUE(Icq("200", "/about"));
    EXPECT_EQ(SentTo("200"), Texts{"Engine: DERV v1.20\r\nURL: "});
    // The address is read when the command runs, so a file written now shows in the next reply.
    // Only its first line counts, without the line end.
    WriteWorkFile(kAboutUrlFileName, "https://chat.example.org\r\nignored\r\n");
    EXPECT_TRUE(Icq("200", "/about"));
    EXPECT_EQ(SentTo("200"), Texts{"Engine: DERV v1.20\r\nURL: https://chat.example.org"});
}

}  // namespace
