// The administration commands: every option switch and its notice, /opt, /add, /sub, /kick,
// /ban, /unban, /banlist, /mpwd and /apwd.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "bot/AdminSave.h"
#include "bot/BotLock.h"
#include "bot/ChatBotFixture.h"
#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "settings/Settings.h"

namespace {

using Administration = ChatBot;
using Texts = std::vector<std::string>;

// Drives the administration commands as a user would: a test sets up roles, sends command text
// over ICQ or the console, compares the replies and then checks the roster flags, settings or
// saved files behind them. Replies are mostly compared as whole lists, so an extra line fails as
// surely as a missing one. Reading them empties the queue, which is why bare Sent() calls stand
// between steps. fSayCmd decides whether notices are sent, while usage lines and refusals to touch
// a protected account come regardless; tests switch it off to tell the two kinds apart.
struct SwitchCase {
    const char* szCommand;
    std::atomic<bool>* lpSetting;
    bool fValue;
    const char* szNotice;  // null: never a notice
};

// Both directions of a switch are listed, so a command that sets the wrong value or the wrong flag
// is caught. "/admoff" has no notice because it switches off the very flag that notices depend on.
const SwitchCase kSwitchCases[] = {
    {"/histon", &fHist, true, "Saving history is enabled."},
    {"/histoff", &fHist, false, "Saving history is disabled."},
    {"/syson", &fSysHist, true, "Saving system history is enabled."},
    {"/sysoff", &fSysHist, false, "Saving system history is disabled."},
    {"/sayon", &fSayOut, true, "User is noticed about leaving after command: /out "},
    {"/sayoff", &fSayOut, false, "User is not noticed about leaving after command: /out "},
    {"/psevon", &fSndErr, true, "Pseudo commands are enabled."},
    {"/psevoff", &fSndErr, false, "Pseudo commands are disabled."},
    {"/admon", &fSayCmd, true, "To notise ADMIN is enabled."},
    {"/admoff", &fSayCmd, false, nullptr},
    {"/on", &fBot, true, "Chat-bot is on."},
    {"/off", &fBot, false, "Chat-bot is off."},
};

TEST_F(Administration, OptionSwitchesAndTheirNotices) {
    Admin("200", "Boss");
    for (const SwitchCase& c : kSwitchCases) {
        for (bool fSayBefore : {true, false}) {
            SCOPED_TRACE(std::string(c.szCommand) + (fSayBefore ? " notices on" : " notices off"));
            // Must come before the next line: in the "/admon" and "/admoff" rows lpSetting is
            // fSayCmd itself, and the opposite of the wanted value has to win. "/admon" thus
            // starts with notices off in both rounds and still expects its notice.
            fSayCmd = fSayBefore;
            *c.lpSetting = !c.fValue;
            EXPECT_TRUE(Icq("200", c.szCommand));
            // For "/on" the round began with fBot false, so this also shows that the command is
            // obeyed while the chat bot is off.
            EXPECT_EQ(c.lpSetting->load(), c.fValue);
            // The notice depends on fSayCmd after the change (/admon turns it on itself).
            Texts vExpected;
            if (c.szNotice && fSayCmd) vExpected.push_back(c.szNotice);
            EXPECT_EQ(SentTo("200"), vExpected);
        }
    }
    // The last round left fSayCmd and fBot false. Notices are needed again for the console check,
    // whose reply must appear on standard error and not in the queue.
    fSayCmd = true;
    EXPECT_TRUE(Console("/on"));
    EXPECT_EQ(ConsoleLines(), Texts{"Chat-bot is on."});
    EXPECT_TRUE(Sent().empty());
}

TEST_F(Administration, SwitchesRefuseMembersAndStrangers) {
    Member("200", "Ann");
    fHist = true;
    // A member and a UIN outside the roster are both refused without a word. Icq returns true all
    // the same, so its result does not tell whether a command was obeyed; the flag does.
    EXPECT_TRUE(Icq("200", "/histoff"));
    EXPECT_TRUE(Icq("300", "/histoff"));
    EXPECT_TRUE(fHist);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(Administration, OptionReport) {
    // Clears the whole option table first, so the report does not depend on the defaults. Only the
    // two flags set next may show OK, as "Log" and "Chat-bot".
    for (const OptionFlag* lpRow = kOptionFlags; lpRow != kOptionFlags + kOptionFlagCount; ++lpRow)
        *lpRow->lpFlag = false;
    fBot = true;
    fHist = true;
    EXPECT_TRUE(Console("/opt"));
    // The report is a single text with "\r\n" between its lines, and Console splits at "\n". Hence
    // a "\r" stays on each line but the last.
    EXPECT_EQ(ConsoleLines(),
              (Texts{"***options***\r", "Password saving: NO\r", "Reconnect: NO\r", "Log: OK\r",
                     "System log: NO\r", "Extrim: NO\r", "Chat-bot: OK\r", "Notice on exit: NO\r",
                     "Messages from banned: NO\r", "Notice: NO\r", "Update contact list: NO"}));
}

TEST_F(Administration, AddPutsContactsIntoTheChat) {
    Admin("200", "Boss");
    Contact("300", "Ann");
    Contact("400", "Bea");
    // 300 is already known as Ann; the nickname given with the command replaces the old one.
    EXPECT_TRUE(Icq("200", "/add 300 Cid"));
    EXPECT_EQ(SentTo("200"), Texts{"Contact is added to chat: 300 - Cid"});
    EXPECT_TRUE(lpclList->IsChatByUIN("300"));

    // The nickname of another contact: in the chat under the old nickname.
    EXPECT_TRUE(Icq("200", "/add 400 Cid"));
    EXPECT_EQ(SentTo("200"), Texts{"Contact is added to chat: 400 - Bea"});
    EXPECT_TRUE(lpclList->IsChatByUIN("400"));

    // Without a nickname only a known UIN can be added; the same UIN succeeds below once "Eve" is
    // given.
    EXPECT_TRUE(Icq("200", "/add 500"));
    EXPECT_EQ(SentTo("200"), Texts{"No such contact: 500"});
    // A new UIN with a nickname is added and enters, whatever the user limit.
    nUserLimit = 1;
    EXPECT_TRUE(Icq("200", "/add 500 Eve"));
    EXPECT_EQ(SentTo("200"), Texts{"Contact is added to chat: 500 - Eve"});

    // With notices off the usage line still comes, but the "No such contact" answer for 600 is
    // dropped.
    fSayCmd = false;
    EXPECT_TRUE(Icq("200", "/add"));
    EXPECT_EQ(SentTo("200"), Texts{"Usage: /add UIN\r\nor: /add UIN NICK"});
    EXPECT_TRUE(Icq("200", "/add 600"));
    EXPECT_TRUE(Sent().empty());
    // /add does not save the roster at once.
    EXPECT_EQ(ReadWorkFile(kContactsFileName).find("Eve"), std::string::npos);
}

// Contacts that only /add and /login brought are saved at Unload like every other change.
TEST_F(Administration, ContactsOfAddAndLoginAreSavedAtUnload) {
    Admin("200", "Boss");
    std::strcpy(szAdminPassword, "adm1n");
    EXPECT_TRUE(Icq("200", "/add 500 Eve"));
    // 600 is not on the roster before this; the right password both adds it and makes it an
    // administrator.
    EXPECT_TRUE(Icq("600", "/login adm1n"));
    ASSERT_TRUE(lpclList->IsAdminByUIN("600"));
    ASSERT_TRUE(SaveChangedSettings(kUnloadSaveWaitMs));
    // A second roster object, so the names checked below have to come from the saved files and not
    // from the memory of lpclList.
    ContactsList reloaded;
    EXPECT_STREQ(reloaded.GetContactName("500").c_str(), "Eve");
    // The test gives 600 no nickname, so the saved one is compared with the live roster instead of
    // a fixed text.
    EXPECT_STREQ(reloaded.GetContactName("600").c_str(), lpclList->GetContactName("600").c_str());
}

// A command sent without its argument, and the complete reply expected for it.
struct UsageCase {
    const char* szCommand;
    const char* szUsage;
};

TEST_F(Administration, UINCommandsAnswerAMissingUINWithTheirUsage) {
    const UsageCase kCases[] = {
        {"/sub", "Usage: /sub UIN"},        {"/kick", "Usage: /kick UIN"},
        {"/ban", "Usage: /ban UIN"},        {"/unban", "Usage: /unban UIN"},
        {"/mpwd", "Usage: /mpwd PASSWORD"}, {"/apwd", "Usage: /apwd PASSWORD"},
    };
    Admin("200", "Boss");
    // Shows that the usage lines do not depend on the notices.
    fSayCmd = false;
    for (const UsageCase& c : kCases) {
        SCOPED_TRACE(c.szCommand);
        EXPECT_TRUE(Icq("200", c.szCommand));
        EXPECT_EQ(SentTo("200"), Texts{c.szUsage});
    }
}

TEST_F(Administration, SubTakesContactsOutOfTheChat) {
    Admin("200", "Boss");
    Member("300", "Ann");
    Banned("400", "Bad");
    EXPECT_TRUE(Icq("200", "/sub 300"));
    EXPECT_EQ(SentTo("200"), Texts{"Contact is deleted from chat: 300 - Ann"});
    EXPECT_FALSE(lpclList->IsChatByUIN("300"));
    // 400 is on the roster but banned and outside the chat, and it gets the same answer as the
    // unknown 999.
    EXPECT_TRUE(Icq("200", "/sub 400"));
    EXPECT_EQ(SentTo("200"), Texts{"No such contact: 400"});
    EXPECT_TRUE(Icq("200", "/sub 999"));
    EXPECT_EQ(SentTo("200"), Texts{"No such contact: 999"});
}

TEST_F(Administration, KickTakesMembershipAndRights) {
    Admin("200", "Boss");
    Member("300", "Ann");
    // Gives 300 a right besides its membership, so the test can see that the kick takes both.
    lpclList->SetModerByUIN("300", true);
    EXPECT_TRUE(Icq("200", "/kick 300"));
    // Read with Sent() because the kick answers two recipients and their order matters: the
    // administrator first, then the kicked contact. SentTo would drop one of them.
    std::vector<SentMessage> vSent = Sent();
    ASSERT_EQ(vSent.size(), 2u);
    EXPECT_EQ(vSent[0].strTo, "200");
    EXPECT_EQ(vSent[0].strText, "Contact is kicked: 300 - Ann");
    EXPECT_EQ(vSent[1].strTo, "300");
    EXPECT_EQ(vSent[1].strText, "You were kicked by administrator");
    EXPECT_FALSE(lpclList->IsChatByUIN("300"));
    EXPECT_FALSE(lpclList->IsModerByUIN("300"));

    // The own account is never kicked, whatever the notices say.
    fSayCmd = false;
    EXPECT_TRUE(Icq("200", "/kick 100000"));
    EXPECT_EQ(SentTo("200"), Texts{"It's imposible to do! Believe me."});
    EXPECT_TRUE(lpclList->IsChatByUIN(kOwnUIN));
    EXPECT_TRUE(lpclList->IsAdminByUIN(kOwnUIN));

    // A kicked contact may enter again.
    fSayCmd = true;
    EXPECT_TRUE(Icq("300", "/in"));
    EXPECT_TRUE(lpclList->IsChatByUIN("300"));
    // Drops whatever "/in" queued, so the next check sees only the answer to its own command.
    Sent();

    EXPECT_TRUE(Icq("200", "/kick 999"));
    EXPECT_EQ(SentTo("200"), Texts{"No such contact: 999"});
}

// One attempt to remove someone. The roles are words, which the test turns into UINs.
struct TargetCase {
    const char* szSender;  // "moder" or "admin"
    const char* szCommand;
    const char* szTarget;  // "admin", "own" or "member"
    const char* szReply;   // the one line the sender gets
    bool fStays;           // the target keeps membership and rights
};

// First come moderators against an administrator, then both roles against the own account, then
// the removals that go through. An administrator kicking the own account is missing here because
// KickTakesMembershipAndRights covers it.
const TargetCase kTargetCases[] = {
    {"moder", "/kick", "admin", "A moderator can not do this to an administrator.", true},
    {"moder", "/ban", "admin", "A moderator can not do this to an administrator.", true},
    {"moder", "/sub", "admin", "A moderator can not do this to an administrator.", true},
    {"moder", "/kick", "own", "It's imposible to do! Believe me.", true},
    {"moder", "/ban", "own", "It's imposible to do! Believe me.", true},
    {"moder", "/sub", "own", "It's imposible to do! Believe me.", true},
    {"admin", "/ban", "own", "It's imposible to do! Believe me.", true},
    {"admin", "/sub", "own", "It's imposible to do! Believe me.", true},
    {"moder", "/kick", "member", "Contact is kicked: 500 - Cid", false},
    {"moder", "/ban", "member", "Contact is banned: 500 - Cid", false},
    {"moder", "/sub", "member", "Contact is deleted from chat: 500 - Cid", false},
    {"admin", "/kick", "admin", "Contact is kicked: 400 - Ada", false},
    {"admin", "/ban", "admin", "Contact is banned: 400 - Ada", false},
};

TEST_F(Administration, ModeratorsCanNotRemoveAdministratorsAndNobodyTheBotsOwnAccount) {
    for (const TargetCase& c : kTargetCases) {
        SCOPED_TRACE(std::string(c.szSender) + " " + c.szCommand + " " + c.szTarget);
        // The roles are given again in each round, since an earlier row may have taken them: after
        // "admin /kick admin", 400 has lost its membership and rights.
        Moder("200", "Mod", true);
        Admin("300", "Boss", true);
        Admin("400", "Ada", true);
        Member("500", "Cid");
        // Opens the three commands to moderators, so a refusal can only stem from who the target
        // is and not from a command closed to the sender.
        for (unsigned nId : {kCmdKick, kCmdBan, kCmdSub})
            lpctCommandsTable->SetEnableForModerators(nId, true);
        fSayCmd = !c.fStays;  // a refusal is answered whatever the notices say
        // The sending administrator is 300 and the targeted one 400, so no row has an
        // administrator removing himself.
        const char* szFrom = std::string(c.szSender) == "moder" ? "200" : "300";
        const String strTarget = std::string(c.szTarget) == "own"     ? kOwnUIN
                                 : std::string(c.szTarget) == "admin" ? "400"
                                                                      : "500";
        EXPECT_TRUE(Icq(szFrom, std::string(c.szCommand) + " " + strTarget.c_str()));
        EXPECT_EQ(SentTo(szFrom), Texts{c.szReply});
        // Clears messages left by this round, so they can not be taken for replies in the next.
        Sent();
        EXPECT_EQ(lpclList->IsChatByUIN(strTarget), c.fStays);
        EXPECT_FALSE(lpclList->IsBanByUIN(strTarget) && c.fStays);
        // 500 is a plain member without administrator rights, so there is nothing to keep or lose.
        if (strTarget != "500") {
            EXPECT_EQ(lpclList->IsAdminByUIN(strTarget), c.fStays);
        }
        // Lifts the ban again; otherwise the contact would enter the next round banned, and the
        // check above could fail for a row that did nothing wrong.
        if (lpclList->IsBanByUIN(strTarget)) lpclList->SetBanByUIN(strTarget, false);
    }
}

TEST_F(Administration, KickOnTheConsoleShowsBothTexts) {
    Member("300", "Ann");
    EXPECT_TRUE(Console("/kick 300"));
    EXPECT_EQ(ConsoleLines(),
              (Texts{"Contact is kicked: 300 - Ann", "You were kicked by administrator"}));
    // The text meant for 300 went to the console as well, so no ICQ message may be queued for the
    // kicked contact.
    EXPECT_TRUE(Sent().empty());
}

TEST_F(Administration, BanUnbanAndTheBanList) {
    Admin("200", "Boss");
    Member("300", "Ann");
    Member("400", "Bea");
    EXPECT_TRUE(Icq("200", "/banlist"));
    // With no bans the list is its title alone, without a line end.
    EXPECT_EQ(SentTo("200"), Texts{"***bans***"});

    EXPECT_TRUE(Icq("200", "/ban 300"));
    EXPECT_EQ(SentTo("200"), Texts{"Contact is banned: 300 - Ann"});
    EXPECT_TRUE(lpclList->IsBanByUIN("300"));
    // A ban ends the chat membership as well.
    EXPECT_FALSE(lpclList->IsChatByUIN("300"));
    EXPECT_TRUE(Icq("200", "/ban 400"));
    Sent();
    EXPECT_TRUE(Icq("200", "/banlist"));
    EXPECT_EQ(SentTo("200"), Texts{"***bans***\r\n300 - Ann\r\n400 - Bea"});

    // A banned contact is ignored entirely, commands included.
    EXPECT_TRUE(Icq("300", "/in"));
    EXPECT_TRUE(Icq("300", "hello"));
    EXPECT_TRUE(Sent().empty());

    EXPECT_TRUE(Icq("200", "/unban 300"));
    EXPECT_EQ(SentTo("200"), Texts{"Contact is unbanned: 300 - Ann"});
    EXPECT_FALSE(lpclList->IsBanByUIN("300"));
    // Lifting the ban does not bring the membership back; the contact has to enter again with
    // "/in", as the next step does.
    EXPECT_FALSE(lpclList->IsChatByUIN("300"));
    EXPECT_TRUE(Icq("300", "/in"));
    EXPECT_TRUE(lpclList->IsChatByUIN("300"));
    Sent();

    EXPECT_TRUE(Icq("200", "/ban 999"));
    EXPECT_EQ(SentTo("200"), Texts{"No such contact: 999"});
    EXPECT_TRUE(Icq("200", "/unban 999"));
    EXPECT_EQ(SentTo("200"), Texts{"No such contact: 999"});
}

// Console passes kOwnUIN as the sender, and the bot ignores what a banned contact writes, so a ban
// on the own account would shut out the operator.
TEST_F(Administration, TheOwnAccountCanNotBeBannedSoTheConsoleKeepsWorking) {
    Admin("200", "Boss");
    Member("300", "Ann");
    EXPECT_TRUE(Icq("200", "/ban 100000"));
    EXPECT_EQ(SentTo("200"), Texts{"It's imposible to do! Believe me."});
    EXPECT_FALSE(lpclList->IsBanByUIN(kOwnUIN));
    EXPECT_TRUE(Console("/opt"));
    EXPECT_FALSE(ConsoleLines().empty());
    EXPECT_TRUE(Console("hello"));
    // The console line is relayed to the chat. 300 is in it and gets the line exactly once.
    EXPECT_EQ(SentTo("300").size(), 1u);
}

TEST_F(Administration, PasswordsAreCutAndNeverShown) {
    Admin("200", "Boss");
    // Longer than a password may be: of the 40 characters 31 are kept, and the notice shows as
    // many stars as were stored.
    const std::string strLong(40, 'p');
    EXPECT_TRUE(Icq("200", "/mpwd " + strLong));
    EXPECT_EQ(SentTo("200"), Texts{"New moderator password: " + std::string(31, '*')});
    EXPECT_EQ(std::string(szModerPassword), std::string(31, 'p'));

    // The line end is not part of the password: "n3w\r\n" is stored as "n3w" and answered with
    // three stars.
    EXPECT_TRUE(Icq("200", "/apwd n3w\r\n"));
    EXPECT_EQ(SentTo("200"), Texts{"New administrator password: ***"});
    EXPECT_STREQ(szAdminPassword, "n3w");

    // An argument made only of a line end unsets the password.
    EXPECT_TRUE(Icq("200", "/mpwd \r\n"));
    EXPECT_EQ(SentTo("200"), Texts{"New moderator password: "});
    EXPECT_STREQ(szModerPassword, "");
    Member("300", "Ann");
    // An unset password must not match an empty one, or anybody could become a moderator with a
    // bare "/login".
    EXPECT_TRUE(Icq("300", "/login \r\n"));
    EXPECT_FALSE(lpclList->IsModerByUIN("300"));
    Sent();

    // Moderators never set the administrator password, even with the moderator flag.
    Moder("400", "Mod");
    // The moderator flag is not enough for this command, which is refused silently. "/mpwd" below
    // is opened the same way and works, so the flag itself does take effect.
    lpctCommandsTable->SetEnableForModerators(kCmdApwd, true);
    EXPECT_TRUE(Icq("400", "/apwd mine"));
    EXPECT_TRUE(Sent().empty());
    EXPECT_STREQ(szAdminPassword, "n3w");
    lpctCommandsTable->SetEnableForModerators(kCmdMpwd, true);
    EXPECT_TRUE(Icq("400", "/mpwd mine"));
    EXPECT_EQ(SentTo("400"), Texts{"New moderator password: ****"});

    // On the console the notice is masked too.
    EXPECT_TRUE(Console("/apwd s3cret"));
    EXPECT_EQ(ConsoleLines(), Texts{"New administrator password: ******"});
}

// What the host's Unload saves: the changes of the commands, written as "/exit" writes them;
// and a command that holds the bot lock too long makes it give up rather than hang the host.
TEST_F(Administration, SavingWithoutTeardownWritesTheChangesAndNeverHangs) {
    Admin("200", "Boss");
    Member("300", "Ann");
    // Set to true so that the check of the options file at the end proves something: the saved bit
    // has to be off in spite of it.
    fBootEnter = true;
    ASSERT_TRUE(Icq("200", "/ban 300"));
    ASSERT_TRUE(Icq("200", "/mpwd m0d"));
    Sent();

    std::mutex mtx;
    std::condition_variable cv;
    bool fHeld = false, fRelease = false;
    std::thread holder([&] {
        // Taken before fHeld is set, so once the main thread sees fHeld the bot lock is certainly
        // held. The wait below gives up mtx only and keeps the bot lock.
        BotLockGuard lock(hBotLock);
        std::unique_lock<std::mutex> lk(mtx);
        fHeld = true;
        cv.notify_all();
        cv.wait(lk, [&] { return fRelease; });
    });
    {
        std::unique_lock<std::mutex> lk(mtx);
        // Without this wait the save could run before the other thread has the lock, and would
        // then succeed. The condition also covers a notification that came before the wait began.
        cv.wait(lk, [&] { return fHeld; });
    }
    // The lock stays held, so the save has to give up after 50 ms with nothing written to the ban
    // file. EXPECT and not ASSERT, because leaving the test here would destroy a running
    // std::thread and end the process.
    EXPECT_FALSE(SaveChangedSettings(50));
    EXPECT_EQ(ReadWorkFile(kBanFileName), "");
    {
        // Changed under mtx, so the holder can not miss it between testing the condition and going
        // to sleep.
        std::lock_guard<std::mutex> lk(mtx);
        fRelease = true;
    }
    cv.notify_all();
    // Once the thread has ended its BotLockGuard is gone too, so the next save finds the lock
    // free.
    holder.join();

    EXPECT_TRUE(SaveChangedSettings(kUnloadSaveWaitMs));
    EXPECT_EQ(ReadWorkFile(kBanFileName), "300 - Ann\r\n");
    std::string strOptions = ReadWorkFile(kOptionsFileName);
    // Guards the reads below: the file has to reach past the four bytes compared at
    // kOptModerPassword.
    ASSERT_GT(strOptions.size(), kOptModerPassword + 4);
    // The password is stored as a length byte followed by its text: 3, then "m0d".
    EXPECT_EQ(strOptions.substr(kOptModerPassword, 4), std::string("\x03m0d"));
    EXPECT_FALSE((static_cast<unsigned char>(strOptions[4]) >> 4) & 1) << "fBootEnter";
    // The client keeps running: the roster and the table are still there.
    EXPECT_TRUE(Icq("200", "/banlist"));
    EXPECT_EQ(SentTo("200"), Texts{"***bans***\r\n300 - Ann"});
}

}  // namespace
