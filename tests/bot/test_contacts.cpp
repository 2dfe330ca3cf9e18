// The roster's rules (result codes, rights, bans, login counter, order) and its contacts
// file AccList.ini over real files in a temporary working directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bot/Contacts.h"
#include "runtime/IniFile.h"
#include "settings/WorkDir.h"
#include "support/TempDir.h"

namespace {

// Roster tests share a temporary working directory in which AccList.ini is written, loaded and
// saved. A ContactsList built without an argument holds the file's contacts as soon as it exists,
// so the file has to be written before the list is declared. Tests of the rules alone build the
// list with false and fill it by hand.
class Roster : public ::testing::Test {
protected:
    void SetUp() override { SetWorkDir(dir.Path().c_str()); }
    void TearDown() override { SetWorkDir(""); }

    // The accounts section comes last, so the lines in strBody fall into it. The own account in
    // front of it lets a test check that a save leaves that section alone.
    std::string Accounts(const std::string& strBody) {
        return "[User]\nUIN=100000\nName=admin\n\n[Accounts]\n" + strBody;
    }
    // The file is opened anew for each question, so the answer is what stands on disk after the
    // latest save. The default text tells a missing key from one with an empty value.
    String FileValue(const char* szKey) {
        TMemIniFile ini(dir.File(kContactsFileName).c_str());
        return ini.ReadString(kIniAccounts, szKey, "<absent>");
    }

    TempDir dir;
};

// Returns the nicknames in roster order, so a comparison checks order and contents at once.
std::vector<std::string> Names(const ContactsList& list) {
    std::vector<std::string> vNames;
    for (const ContactData& entry : list.Snapshot()) {
        vNames.push_back(entry.strName.c_str());
    }
    return vNames;
}

TEST_F(Roster, AddContactAnswersInTheOrderOfItsChecks) {
    ContactsList list(false);
    struct {
        const char* szUIN;
        const char* szName;
        int nExpected;
    } kCases[] = {
        {"123456789", "Anna", kAddDone},
        {"123456789", "Anna", kAddDone},     // the same pair again adds nothing
        {"123456789", "Bob", kAddUINTaken},  // the UIN under another nickname
        {"555", "Anna", kAddNameTaken},      // the nickname of another UIN
        {"1234567890", "Ten", kAddUINTooLong},
        {"12a45", "Letter", kAddUINNotDigits},
        {"", "Nobody", kAddNoUIN},
        {"777", "", kAddBadName},
        {"", "", kAddNoUIN},                    // the empty UIN is checked first
        {"1234567890", "Anna", kAddNameTaken},  // the nickname comes before the UIN's form
    };
    // The rows run in order against one list, and the later refusals depend on the first row
    // having stored Anna under 123456789. Ten attempts leave a single contact, which is checked
    // after the loop.
    for (const auto& c : kCases) {
        EXPECT_EQ(list.AddContact(c.szUIN, c.szName), c.nExpected)
            << "UIN '" << c.szUIN << "' name '" << c.szName << "'";
    }
    EXPECT_EQ(list.GetContactCount(), 1u);
    EXPECT_EQ(list.GetContactName("123456789"), "Anna");
    EXPECT_EQ(list.GetContactUIN("Anna"), "123456789");
    EXPECT_EQ(list.GetContactName("555"), "");
    EXPECT_EQ(list.GetContactUIN("Bob"), "");
}

TEST_F(Roster, NicknamesThatCannotBeStoredUnchangedAreRefused) {
    ContactsList list(false);
    list.AddContact("1", "first");
    // A line break would start a new line in the file and be read there as an entry of its own. A
    // nickname with both kinds of quotes is refused, while one with a single kind is accepted and
    // stored by a later test. The null pointer ends the loop.
    const char* kBad[] = {"line\r\nUIN0=666", "tab\there", "bell\x07", "\x1f",
                          "both\"and'",       nullptr};
    for (const char** lpName = kBad; *lpName; ++lpName) {
        EXPECT_EQ(list.AddContact("2", *lpName), kAddBadName) << *lpName;
        EXPECT_EQ(list.RenameContact("1", *lpName), kRenameBadName) << *lpName;
    }
    std::string strLong(kMaxNicknameLength + 1, 'x');
    EXPECT_EQ(list.AddContact("2", strLong.c_str()), kAddBadName);
    // Dropping one character brings the name to exactly kMaxNicknameLength, the longest that is
    // accepted. The UIN "2" is still free because the refused attempts stored nothing.
    EXPECT_EQ(list.AddContact("2", strLong.substr(1).c_str()), kAddDone);
    EXPECT_EQ(list.GetContactName("1"), "first");
}

TEST_F(Roster, RenameContactCodes) {
    ContactsList list(false);
    list.AddContact("1", "Ann");
    list.AddContact("2", "Bea");
    EXPECT_EQ(list.RenameContact("1", "Ann"), kRenameBadName);  // its own current nickname
    EXPECT_EQ(list.RenameContact("1", "Bea"), kRenameBadName);
    // The nickname is free and well-formed here, so the missing UIN is the only reason left to
    // refuse.
    EXPECT_EQ(list.RenameContact("3", "Cid"), kRenameNoUIN);
    EXPECT_EQ(list.RenameContact("1", "Cid"), kRenameDone);
    EXPECT_EQ(list.GetContactUIN("Cid"), "1");
    // A rename gives up the old nickname: lookups by "Ann" must fail from now on.
    EXPECT_FALSE(list.IsContactInListByName("Ann"));
}

TEST_F(Roster, RightsBansAndChatMembershipStayConsistent) {
    ContactsList list(false);
    list.AddContact("1", "a");
    list.SetAdminByUIN("1", true);
    // Administrator and moderator exclude each other, and the right granted last wins. The by-name
    // call below turns the contact back into an administrator, which also shows that both ways of
    // naming it reach the same entry.
    list.SetModerByUIN("1", true);
    EXPECT_TRUE(list.IsModerByUIN("1"));
    EXPECT_FALSE(list.IsAdminByUIN("1"));
    list.SetAdminByName("a", true);
    EXPECT_TRUE(list.IsAdminByUIN("1"));
    EXPECT_FALSE(list.IsModerByUIN("1"));

    EXPECT_TRUE(list.SetChatByUIN("1", true));
    EXPECT_EQ(list.GetUserCount(), 1);
    // The contact is an administrator in the chat at this moment, so the ban has both a right and
    // a membership to take away.
    EXPECT_TRUE(list.SetBanByUIN("1", true));
    EXPECT_FALSE(list.IsChatByUIN("1"));
    EXPECT_FALSE(list.SetChatByUIN("1", true));  // a banned contact cannot join
    EXPECT_FALSE(list.IsChatByName("a"));
    // Unbanning a banned administrator leaves it without rights and outside the chat.
    EXPECT_TRUE(list.SetBanByUIN("1", false));
    EXPECT_FALSE(list.IsBanByUIN("1"));
    EXPECT_FALSE(list.IsAdminByUIN("1"));
    EXPECT_FALSE(list.IsChatByUIN("1"));
    // An unknown UIN makes the setters return false, and questions about it are answered with
    // false too.
    EXPECT_FALSE(list.SetBanByUIN("9", true));
    EXPECT_FALSE(list.SetChatByUIN("9", true));
    EXPECT_FALSE(list.IsAdminByUIN("9"));

    list.SetOnLineByUIN("1", true);
    EXPECT_TRUE(list.IsOnLineByName("a"));
    // Clears the on-line flag without being given a contact.
    list.FreeLine();
    EXPECT_FALSE(list.IsOnLineByUIN("1"));
}

TEST_F(Roster, FailedLoginsBanAtTheLimitAndUnbanningKeepsTheCount) {
    ContactsList list(false);
    EXPECT_EQ(list.GetLoginLimit(), kDefaultLoginLimit);
    list.AddContact("1", "a");
    list.AddContact("2", "b");
    list.SetLoginLimit(3);
    EXPECT_FALSE(list.IncLoginCounterByUIN("1"));
    EXPECT_FALSE(list.IncLoginCounterByUIN("1"));
    // Failures are counted for each contact separately. With a limit of 3 this first failure of
    // "2" changes nothing for "1", whose third failure on the next line reaches the limit and bans
    // it.
    EXPECT_FALSE(list.IncLoginCounterByUIN("2"));
    EXPECT_TRUE(list.IncLoginCounterByUIN("1"));
    EXPECT_TRUE(list.IsBanByUIN("1"));
    EXPECT_FALSE(list.IncLoginCounterByUIN("absent"));

    list.SetBanByUIN("1", false);
    // The three earlier failures still count, so a single new one is enough to reach the limit
    // again.
    EXPECT_TRUE(list.IncLoginCounterByUIN("1"));  // the counter survived the unban

    // The limit keeps its value of 3, and the counters are cleared all the same: "2" goes from 1
    // to 0. The next failure of "1" is then its first again and does not ban.
    list.SetLoginLimit(3);  // resets every counter
    list.SetBanByUIN("1", false);
    EXPECT_EQ(list.GetLoginCounterByUIN("1"), 0);
    EXPECT_EQ(list.GetLoginCounterByUIN("2"), 0);
    EXPECT_FALSE(list.IncLoginCounterByUIN("1"));
    list.SetModerByUIN("1", true);  // a granted right resets it too
    EXPECT_EQ(list.GetLoginCounterByUIN("1"), 0);
}

TEST_F(Roster, SortPutsCyrillicFirstFoldsAsciiCaseAndKeepsTies) {
    ContactsList list(false);
    list.AddContact("1", "bob");
    list.AddContact("2", "Alice");
    list.AddContact("3", "\xC1\xEE\xF0\xE8\xF1");  // a CP1251 nickname
    list.AddContact("4", "alfred");
    list.AddContact("5", "_under");
    list.AddContact("6", "\xE1\xEE\xF0\xE8\xF1");  // lower-case CP1251 letter: not folded
    list.SortList();
    // "Alice" stays ahead of "alfred" although "f" comes before "i": the two share their first
    // letter once case is folded, count as a tie and keep the order in which they were added.
    // "_under" precedes them because the underscore sorts before the lower-case letters that the
    // names are folded to.
    std::vector<std::string> vExpected = {
        "\xC1\xEE\xF0\xE8\xF1", "\xE1\xEE\xF0\xE8\xF1", "_under", "Alice", "alfred", "bob"};
    EXPECT_EQ(Names(list), vExpected);
    // The links stay whole: removing the ends and the middle keeps the order.
    list.DelContactByName("bob");
    // In sorted order UIN 3 is the first entry, "bob" was the last and "_under" stands between
    // others, so the three deletions touch both ends and the inside of the list.
    list.DelContactByUIN("3");
    list.DelContactByName("_under");
    EXPECT_EQ(Names(list), (std::vector<std::string>{"\xE1\xEE\xF0\xE8\xF1", "Alice", "alfred"}));
    // The former last entry has been deleted, so this shows that a new contact is attached behind
    // the one that is last now.
    list.AddContact("7", "zed");
    EXPECT_EQ(Names(list).back(), "zed");
}

TEST_F(Roster, CursorsAreIndependentCopies) {
    ContactsList list(false);
    list.AddContact("1", "a");
    list.AddContact("2", "b");
    list.SetChatByUIN("2", true);
    ContactCursor first, second;
    // The cursor takes its copy of the entries at this call. Changes to the roster made later do
    // not reach it until it is reset.
    list.ResetSearch(first);
    String strUIN, strName;
    ContactParams params;
    ASSERT_TRUE(list.GetContact(first, strUIN, strName, params));
    EXPECT_EQ(strUIN, "1");
    list.ResetSearch(second);
    list.DelContactByUIN("2");  // the walks already taken are not disturbed
    ASSERT_TRUE(list.GetContact(first, strUIN, strName, params));
    EXPECT_EQ(strName, "b");
    // The contact was deleted before this step, so the flag can only come from the copy, which was
    // taken while "b" was in the chat.
    EXPECT_TRUE(params.fChat);
    EXPECT_FALSE(list.GetContact(first, strUIN, strName, params));
    EXPECT_EQ(strName, "b");  // the end changes nothing
    // The second cursor was reset before the deletion and never moved, so it still holds both
    // contacts, whatever the first one did.
    EXPECT_EQ(second.Remaining(), 2u);
}

TEST_F(Roster, LoadingSkipsRejectedEntriesAndKeepsTheFirstOfDuplicateUINs) {
    // A rejected entry does not end the reading. UIN1 repeats a UIN, UIN2 has letters, UIN3
    // repeats the nickname Ann and UIN4 has none, yet Dan at index 5 is still loaded.
    dir.WriteFile(kContactsFileName,
                  Accounts("count=6\nUIN0=100\nName0=Ann\nUIN1=100\nName1=Bea\n"
                           "UIN2=abc\nName2=Bad\nUIN3=200\nName3=Ann\nUIN4=300\nName4=\n"
                           "UIN5=400\nName5=Dan\n"));
    ContactsList list;
    EXPECT_EQ(Names(list), (std::vector<std::string>{"Ann", "Dan"}));
    // Reloading adds only what is missing and changes nothing else.
    list.SetChatByUIN("100", true);
    // The file still says Dan for UIN 400. The reload finds the UIN in the roster and leaves the
    // newer nickname, as it leaves the chat flag of UIN 100.
    list.RenameContact("400", "Dora");
    list.UpdateListFromIni();
    EXPECT_EQ(Names(list), (std::vector<std::string>{"Ann", "Dora"}));
    EXPECT_TRUE(list.IsChatByUIN("100"));
}

// "count" is data, not trust: the entries are UIN0, UIN1, ... up to the first gap, none is
// ever overwritten, and the save writes the true number.
TEST_F(Roster, CountsAreDataNotTrust) {
    // The counts are negative, not a number, missing, empty, too small, far too large or beyond
    // the range of an integer. The outcome below has to be the same for all of them.
    const char* const kCounts[] = {
        "count=-5\n",
        "count=-2147483648\n",
        "count=abc\n",
        "",
        "count=\n",
        "count=0\n",
        "count=1\n",
        "count=2000000000\n",
        "count=99999999999999999999\n",
        "count=2147483647\n",
    };
    for (const char* szCount : kCounts) {
        SCOPED_TRACE(szCount);
        dir.WriteFile(kContactsFileName,
                      Accounts(std::string(szCount) +
                               "UIN0=100\nName0=Ann\nUIN1=200\nName1=Bea\n"
                               "UIN3=400\nName3=Dan\n"));  // index 2 is the gap
        ContactsList list;
        EXPECT_EQ(Names(list), (std::vector<std::string>{"Ann", "Bea"}));
        // The new contact goes to index 2, the first free one, and the count becomes 3: two
        // entries read and one added. That closes the gap, so the next list also reaches UIN3 and
        // loads Dan as its fourth contact.
        list.AddContact("7", "Gus");
        ASSERT_TRUE(list.SaveListToIni(true));
        EXPECT_EQ(FileValue("count"), "3");
        EXPECT_EQ(FileValue("UIN0"), "100");
        EXPECT_EQ(FileValue("UIN1"), "200");
        EXPECT_EQ(FileValue("UIN2"), "7");
        EXPECT_EQ(FileValue("Name2"), "Gus");
        ContactsList reloaded;
        EXPECT_EQ(Names(reloaded), (std::vector<std::string>{"Ann", "Bea", "Gus", "Dan"}));
    }
}

TEST_F(Roster, SavesRewriteInPlaceByIndexAndAppendAtCount) {
    dir.WriteFile(kContactsFileName,
                  Accounts("count=2\nUIN0=100\nName0=Ann\nUIN1=200\nName1=Bea\n"));
    ContactsList list;
    list.RenameContact("100", "Cid");
    // The entry is found by its UIN and rewritten at its own index, so a rename changes Name0 and
    // neither adds an entry nor raises the count.
    ASSERT_TRUE(list.SaveListToIni(false));
    EXPECT_EQ(FileValue("count"), "2");
    EXPECT_EQ(FileValue("Name0"), "Cid");
    EXPECT_EQ(FileValue("Name1"), "Bea");

    list.AddContact("300", "Dan");
    ASSERT_TRUE(list.SaveListToIni(false));
    EXPECT_EQ(FileValue("count"), "3");
    EXPECT_EQ(FileValue("UIN2"), "300");
    EXPECT_EQ(FileValue("Name2"), "Dan");

    // Contacts that left the roster stay listed.
    list.DelContactByUIN("200");
    // Deleting a contact takes it out of the roster only. The save keeps UIN1 in the file and
    // afterwards holds what the file lists, so UIN 200 is back without a separate reload.
    ASSERT_TRUE(list.SaveListToIni(false));
    EXPECT_EQ(FileValue("UIN1"), "200");
    EXPECT_TRUE(list.IsContactInListByUIN("200"));  // and the reload brings it back
    // The own account's section is left alone.
    TMemIniFile ini(dir.File(kContactsFileName).c_str());
    EXPECT_EQ(ini.ReadString(kIniUser, kIniUserUIN, ""), "100000");
}

// After a save the roster holds what reading the file just written back into the roster as
// it stood before the save gives (the save no longer reads the file again): the same
// entries, in the same order, with the same nicknames and flags, bans included, and a reload
// afterwards adds nothing.
TEST_F(Roster, TheRosterAfterASaveIsTheRosterReloadedFromTheSavedFile) {
    enum Op { kAdd, kRename, kDelete, kBan };
    // One change to the roster. Deleting and banning use the UIN alone, so their steps leave the
    // nickname empty.
    struct Step {
        Op op;
        const char* szUIN;
        const char* szName;
    };
    struct Case {
        const char* szWhat;
        std::string strFile;  // "" for no file
        // Applied in order after the file is loaded. In the case where one append closes a gap,
        // the file has entries 0, 1, 3 and 4. Gus is written at index 2, and the roster must then
        // also hold Dan and Eve, which were out of reach before the save.
        std::vector<Step> vSteps;
    } kCases[] = {
        {"an empty file gains the new contacts",
         Accounts("count=0\n"),
         {{kAdd, "1", "Ann"}, {kAdd, "2", "Bea"}, {kBan, "2", ""}}},
        {"renamed and new contacts over old entries",
         Accounts("count=3\nUIN0=100\nName0=Ann\nUIN1=200\nName1=Bea\nUIN2=300\nName2=Cid\n"),
         {{kRename, "100", "Ada"}, {kAdd, "400", "Dan"}, {kBan, "300", ""}}},
        {"a contact that left the roster comes back from the file",
         Accounts("count=2\nUIN0=100\nName0=Ann\nUIN1=200\nName1=Bea\n"),
         {{kDelete, "200", ""}, {kAdd, "300", "Cid"}}},
        {"a left contact whose nickname another took stays out",
         Accounts("count=2\nUIN0=100\nName0=Ann\nUIN1=200\nName1=Bea\n"),
         {{kDelete, "200", ""}, {kRename, "100", "Bea"}}},
        {"an appended entry closes a gap: the entry past it is read",
         Accounts("count=9\nUIN0=100\nName0=Ann\nUIN1=200\nName1=Bea\n"
                  "UIN3=400\nName3=Dan\nUIN4=500\nName4=Eve\n"),
         {{kAdd, "7", "Gus"}}},
        {"two appended entries close a gap and write over the entry past it",
         Accounts("count=1\nUIN0=100\nName0=Ann\nUIN2=300\nName2=Cid\nUIN3=400\nName3=Dan\n"),
         {{kAdd, "7", "Gus"}, {kAdd, "8", "Hal"}}},
        {"a nickname past the gap that a new contact holds",
         Accounts("count=1\nUIN0=100\nName0=Ann\nUIN2=300\nName2=Gus\n"),
         {{kAdd, "7", "Gus"}}},
        {"duplicate UINs, rejected and clashing entries",
         Accounts("count=7\nUIN0=100\nName0=Ann\nUIN1=100\nName1=Bea\nUIN2=abc\nName2=Bad\n"
                  "UIN3=200\nName3=Ann\nUIN4=300\nName4=\nUIN5=1234567890\nName5=Ten\n"
                  "UIN6=600\nName6=Fay\n"),
         {{kDelete, "600", ""}, {kAdd, "700", "Bea"}, {kDelete, "100", ""}}},
        {"a file without the contacts' section", "[User]\nUIN=100000\n", {{kAdd, "1", "Ann"}}},
        {"no file at all", "", {{kAdd, "1", "Ann"}}},
    };
    auto apply = [](ContactsList& list, const std::vector<Step>& vSteps) {
        for (const Step& step : vSteps) {
            switch (step.op) {
            case kAdd: list.AddContact(step.szUIN, step.szName); break;
            case kRename: list.RenameContact(step.szUIN, step.szName); break;
            case kDelete: list.DelContactByUIN(step.szUIN); break;
            case kBan: list.SetBanByUIN(step.szUIN, true); break;
            }
        }
    };
    auto entries = [](const ContactsList& list) {
        std::vector<std::string> vOut;
        for (const ContactData& entry : list.Snapshot()) {
            // Gives lines such as "2 Bea banned", so one comparison covers UIN, nickname, ban and
            // order.
            vOut.push_back(std::string(entry.strUIN.c_str()) + " " + entry.strName.c_str() +
                           (entry.fBan ? " banned" : ""));
        }
        return vOut;
    };
    // The UINs of the file's entries UIN0, UIN1, ... up to the first gap.
    auto fileUINs = [&] {
        // Entries past the first gap are left out on purpose of the comparison: a file with the
        // indexes 0, 2 and 3 yields only entry 0. When two contacts are appended to it, the second
        // is written at index 2, and the UIN that stood there is not among those required
        // afterwards.
        std::set<std::string> sUINs;
        TMemIniFile ini(dir.File(kContactsFileName).c_str());
        for (int i = 0; ini.ValueExists(kIniAccounts, ("UIN" + std::to_string(i)).c_str()); ++i) {
            sUINs.insert(
                ini.ReadString(kIniAccounts, ("UIN" + std::to_string(i)).c_str(), "").c_str());
        }
        return sUINs;
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        if (c.strFile.empty()) {
            // The directory is shared by all cases, so the file of the previous case has to go
            // before a case without a file can start.
            std::remove(dir.File(kContactsFileName).c_str());
        } else {
            dir.WriteFile(kContactsFileName, c.strFile);
        }
        // Both lists load the original file and take the same steps before the save. Declared
        // after the save, the second list would start from the new file and could no longer stand
        // for the roster as it was.
        ContactsList saved;
        ContactsList reloaded;  // the same roster, brought up to date from the file
        apply(saved, c.vSteps);
        apply(reloaded, c.vSteps);
        // Nothing is lost from the file: its entries and the roster's are all in it after.
        std::set<std::string> sKept = c.strFile.empty() ? std::set<std::string>() : fileUINs();
        // Without the section the save has nowhere to put contacts, so the roster's UINs are
        // expected in the file only when the section was there.
        bool fListed = c.strFile.find("[Accounts]") != std::string::npos;
        for (const ContactData& entry : saved.Snapshot()) {
            if (fListed) sKept.insert(entry.strUIN.c_str());
        }
        ASSERT_TRUE(saved.SaveListToIni(true));
        std::set<std::string> sAfter = fileUINs();
        // std::includes needs both ranges sorted, which the sets provide. Additional UINs in the
        // file are allowed, missing ones are not.
        EXPECT_TRUE(std::includes(sAfter.begin(), sAfter.end(), sKept.begin(), sKept.end()));
        // The second list reaches its state by reading the saved file, the first one by saving.
        // The comparison demands that both ways end in the same roster.
        reloaded.UpdateListFromIni();
        EXPECT_EQ(entries(saved), entries(reloaded));
        // Reading the file once more must change nothing, or the save would have left the roster
        // short of something the file holds.
        saved.UpdateListFromIni();
        EXPECT_EQ(entries(saved), entries(reloaded));
    }
}

TEST_F(Roster, AnEntryBeyondTheCountIsReadAndNeverOverwritten) {
    dir.WriteFile(kContactsFileName,
                  Accounts("count=5\nUIN0=1\nName0=a\nUIN1=2\nName1=b\nUIN2=3\nName2=c\n"
                           "UIN3=4\nName3=d\nUIN4=5\nName4=e\nUIN5=6\nName5=f\n"));
    ContactsList list;
    EXPECT_EQ(list.GetContactCount(), 6u);
    // The count says 5 but index 5 is in use. Appending at the count would replace UIN 6, so the
    // new contact must go to index 6, the first free one, and the count becomes 7.
    list.AddContact("77", "new");
    ASSERT_TRUE(list.SaveListToIni(false));
    EXPECT_EQ(FileValue("count"), "7");
    EXPECT_EQ(FileValue("UIN5"), "6");
    EXPECT_EQ(FileValue("Name5"), "f");
    EXPECT_EQ(FileValue("UIN6"), "77");
    EXPECT_EQ(FileValue("Name6"), "new");
}

TEST_F(Roster, AcceptedNicknamesComeBackByteForByte) {
    const char* kNames[] = {
        "\xC2\xE0\xF1\xFF \xCF\xF3\xEF\xEA\xE8\xED",  // CP1251 letters
        "semi;colon",
        "#hash",
        "a=b",
        "=start",
        "say \"hi\"",
        "it's",
        "'single'",
        "\"double\"",
        "[x]",
        "[section]",
        "  leading",
        "trailing  ",
        " both ",
        "back\\",
        "50% off",
        "\xA0nbsp\xA0",
        "\x7f",
        "''",
        "\"\"",
    };
    dir.WriteFile(kContactsFileName, Accounts("count=0\n"));
    {
        // The UINs are handed out from 1000 upwards in the order of kNames, and the check after
        // the reload counts the same way. A nickname that was lost or altered is thus noticed at
        // its own UIN.
        ContactsList list(false);
        int nUIN = 1000;
        for (const char* szName : kNames) {
            ASSERT_EQ(list.AddContact(String(nUIN++), szName), kAddDone) << szName;
        }
        ASSERT_TRUE(list.SaveListToIni(false));
        // A second save of the same roster changes nothing.
        std::string strFirst = dir.ReadFile(kContactsFileName);
        ASSERT_TRUE(list.SaveListToIni(false));
        // Comparing the whole file shows that quoting is not added a second time to names that
        // were already quoted.
        EXPECT_EQ(dir.ReadFile(kContactsFileName), strFirst);
    }
    ContactsList reloaded;
    int nUIN = 1000;
    for (const char* szName : kNames) {
        // Both sides are compared as std::string, byte by byte, so blanks at the ends and bytes
        // above 0x7f count.
        EXPECT_EQ(std::string(reloaded.GetContactName(String(nUIN++)).c_str()), szName);
    }
    // The file also has room for the own account's password, so after a save only its owner may
    // read or write it.
    EXPECT_EQ(dir.Mode(kContactsFileName), 0600);
}

// The roster's save rewrites AccList.ini whole: the own account's values come back as the
// operator wrote them, whatever they hold, and the operator's comments stay where they stood.
TEST_F(Roster, ASaveGivesTheOwnAccountBackAsItWas) {
    const std::string kLong(960, 'P');
    struct Row {
        std::string strLine;  // as the operator wrote it
        const char* szKey;
        std::string strValue;
    } kRows[] = {
        {"Pass=\"bot;pa#ss\"", kIniUserPass, "bot;pa#ss"},
        {"Name=\"Bot #1; main\"", kIniUserName, "Bot #1; main"},
        {"Pass='say \"=\" [x]'", kIniUserPass, "say \"=\" [x]"},
        {"Pass=\"it's\\\"", kIniUserPass, "it's\\"},
        {"Pass=\"  both ends  \"", kIniUserPass, "  both ends  "},
        {"Name=\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0", kIniUserName,
         "\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0"},
        {"Host = 127.0.0.1:5190 ; the local server", kIniUserHost, "127.0.0.1:5190"},
        {"Pass=\"" + kLong + "\"", kIniUserPass, kLong},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.strLine.substr(0, 40));
        // The row's line stands between the operator's comments and the accounts section. The new
        // contact forces a real change in the file, while the row's key has to come through
        // untouched.
        dir.WriteFile(kContactsFileName, "; the bot's files\n[User]\n# own account\nUIN=100000\n" +
                                             row.strLine + "\n\n[Accounts]\ncount=0\n");
        ContactsList list;
        list.AddContact("7", "Gus");
        ASSERT_TRUE(list.SaveListToIni(true));
        // The second save reads what the first one wrote, so a value that changes a little each
        // time is caught.
        ASSERT_TRUE(list.SaveListToIni(true));
        TMemIniFile ini(dir.File(kContactsFileName).c_str());
        EXPECT_EQ(std::string(ini.ReadString(kIniUser, row.szKey, "").c_str()), row.strValue);
        std::string strSaved = dir.ReadFile(kContactsFileName);
        // 39 is the length of the three lines together. The section name comes back in lower case,
        // and the lookup by kIniUser above still finds it.
        EXPECT_EQ(strSaved.compare(0, 39, "; the bot's files\n[user]\n# own account\n"), 0)
            << strSaved;
        EXPECT_EQ(FileValue("Name0"), "Gus");
    }
}

TEST_F(Roster, MissingFileGivesAnEmptyRosterAndAnEmptySave) {
    ContactsList list;
    EXPECT_EQ(list.GetContactCount(), 0u);
    list.AddContact("1", "a");
    // The save succeeds and creates the file, but the contact is not in it, because a new file has
    // no accounts section.
    EXPECT_TRUE(list.SaveListToIni(true));
    EXPECT_TRUE(dir.Exists(kContactsFileName));
    EXPECT_EQ(dir.ReadFile(kContactsFileName), "");
    // Keys go only into sections the file has.
    dir.WriteFile(kContactsFileName, "[User]\nUIN=1\n");
    EXPECT_TRUE(list.SaveListToIni(true));
    EXPECT_EQ(FileValue("UIN0"), "<absent>");
}

// A line the INI library would refuse the whole file for costs only that line: the other
// contacts load, the save adds the new one and keeps the damaged line as it stood.
TEST_F(Roster, ADamagedLineCostsOnlyThatLine) {
    const std::string kDamaged[] = {
        "Name7=" + std::string(2000, 'x') + "\n",              // longer than a line can be
        "this line is no key\n",                               // syntax error
        "Name8=" + std::string(10 * 1024 * 1024, 'v') + "\n",  // a 10 MB value
    };
    for (const std::string& strDamage : kDamaged) {
        // The damage stands between the count and the first entry, so the contact is found only if
        // reading goes on in the same section after the bad line.
        std::string strFile = Accounts("count=1\n" + strDamage + "UIN0=1\nName0=a\n");
        dir.WriteFile(kContactsFileName, strFile);
        ContactsList list;
        EXPECT_EQ(Names(list), (std::vector<std::string>{"a"}));
        list.AddContact("2", "b");
        EXPECT_TRUE(list.SaveListToIni(true));
        std::string strSaved = dir.ReadFile(kContactsFileName);
        // The line must be in the saved file character for character, the 10 MB value included,
        // although the reader could not use it.
        EXPECT_TRUE(strSaved.find(strDamage) != std::string::npos);
        EXPECT_EQ(FileValue("UIN1"), "2");
        TMemIniFile ini(dir.File(kContactsFileName).c_str());
        EXPECT_EQ(ini.ReadString(kIniUser, kIniUserUIN, ""), "100000");
    }
}

TEST_F(Roster, WritingIntoAStoreWithoutAFileIsReported) {
    ContactsList list(false);
    // No file of this name exists in the directory, so the store has nothing behind it to write to
    // or read from.
    TMemIniFile ini(dir.File("missing.ini").c_str());
    NewContact writer;
    writer.strUIN = "1";
    writer.strName = "a";
    StderrCapture capture;
    // The two calls differ only in their third argument. Both must return false, and between them
    // both messages must appear.
    EXPECT_FALSE(writer.AddContactsToIni(list, ini, false, false));
    EXPECT_FALSE(writer.AddContactsToIni(list, ini, true, false));
    std::string strErr = capture.Stop();
    EXPECT_NE(strErr.find("Can not add contact to ini_file"), std::string::npos);
    EXPECT_NE(strErr.find("Can not read from contact file"), std::string::npos);
    // A failed write must not put the contact into the roster either.
    EXPECT_EQ(list.GetContactCount(), 0u);
}

// Three threads at once: adds and renames, walks, lookups. Run under the native build's
// thread sanitizer this must report nothing; here it must neither crash nor lose entries.
TEST_F(Roster, ConcurrentUseFromThreeThreads) {
    dir.WriteFile(kContactsFileName, Accounts("count=0\n"));
    ContactsList list(false);
    constexpr int kContacts = 300;
    // Set by the writer after its last contact and read by the other two threads as the end of
    // their loops, hence atomic.
    std::atomic<bool> fDone{false};
    std::thread writer([&] {
        for (int i = 0; i < kContacts; ++i) {
            String strUIN(i + 1);
            list.AddContact(strUIN, String("n") + strUIN);
            list.RenameContact(strUIN, String("m") + strUIN);
            list.SetChatByUIN(strUIN, true);
            // Sorting rearranges the list while the walker and the reader are using it, which a
            // walk over the live entries would not survive.
            if (i % 10 == 0) {
                list.SortList();
            }
        }
        fDone = true;
    });
    std::thread walker([&] {
        while (!fDone) {
            ContactCursor cursor;
            list.ResetSearch(cursor);
            String strUIN, strName;
            ContactParams params;
            // The cursor works on its own copy, so the walk ends even though contacts are being
            // added and sorted meanwhile. A nickname is never empty in it, neither before nor
            // after a rename.
            while (list.GetContact(cursor, strUIN, strName, params)) {
                EXPECT_FALSE(strName.IsEmpty());
            }
            list.GetUserCount();
        }
    });
    std::thread reader([&] {
        unsigned nRounds = 0;
        while (!fDone) {
            String strName = list.GetContactName("1");
            // The three allowed answers are the stages of contact 1: not added yet, added as "n1",
            // renamed to "m1". Anything else would be a half-written nickname.
            EXPECT_TRUE(strName.IsEmpty() || strName == "n1" || strName == "m1");
            list.IsChatByName("m2");
            list.IncLoginCounterByUIN("3");
            // The reset keeps the failures from adding up to the limit. A ban would take contact 3
            // out of the chat or keep it from joining, and the check for 300 chat members at the
            // end would fail.
            list.ResetLoginCounterByUIN("3");
            // Saves take the file lock and then the roster's: never the other way round.
            if (++nRounds % 64 == 0) {
                EXPECT_TRUE(list.SaveListToIni(true));
            }
        }
    });
    // The checks below may run only when no thread is changing the list any more.
    writer.join();
    walker.join();
    reader.join();
    EXPECT_EQ(list.GetContactCount(), static_cast<std::size_t>(kContacts));
    EXPECT_EQ(list.GetUserCount(), kContacts);
    EXPECT_EQ(list.GetContactUIN("m300"), "300");
    // The reader's last save may have come before the last contacts were added, so the file is
    // brought up to date once more. The reloaded list then shows that the saves made in between
    // neither lost nor doubled an entry.
    ASSERT_TRUE(list.SaveListToIni(true));
    ContactsList reloaded;
    EXPECT_EQ(reloaded.GetContactCount(), static_cast<std::size_t>(kContacts));
}

}  // namespace
