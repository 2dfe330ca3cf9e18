// Accounts file and state file of the local server: what is accepted, what is refused
// with a line number, and that lists survive a save and a load byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tools/devserver/Accounts.h"

using namespace devserver;

namespace {

std::string TempDir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. The result is copied into the returned string before the array goes
    // away.
    char tmpl[] = "/tmp/vorbel-devserver-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

TEST(DevserverAccounts, AccountsFileLines) {
    AccountStore store;
    std::string error;
    ASSERT_TRUE(store.ParseAccounts("# comment\n\n100001 pw1 Bot\n100002 pw2 \xC0\xED\xFF Smith\r\n"
                                    "100003 pw3\n",
                                    error))
        << error;
    ASSERT_NE(store.Find("100002"), nullptr);
    EXPECT_EQ(store.Find("100002")->nick, "\xC0\xED\xFF Smith");  // CP1251, rest of the line
    // Without a nickname on the line the UIN serves as one.
    EXPECT_EQ(store.Find("100003")->nick, "100003");
    // Every account starts with the master group.
    ASSERT_EQ(store.Find("100001")->list.size(), 1u);
    EXPECT_EQ(store.Find("100001")->list[0].type, kSsiGroup);

    // Text to refuse and a fragment its error must contain. The rows cover a missing password, a
    // UIN that is not a number and two kinds of duplicate. The last row relies on 100001 having
    // been accepted above, so the store must be the same one.
    struct Bad {
        const char* text;
        const char* message;
    } bad[] = {
        {"100001\n", "line 1"},
        {"abc pw nick\n", "line 1"},
        {"100009 a b\n100009 c d\n", "appears twice"},
        {"100001 a b\n", "appears twice"},  // already in the store
    };
    for (const Bad& b : bad) {
        EXPECT_FALSE(store.ParseAccounts(b.text, error)) << b.text;
        EXPECT_NE(error.find(b.message), std::string::npos) << error;
    }
}

TEST(DevserverAccounts, ListEditsAndResults) {
    AccountStore store;
    std::string error;
    ASSERT_TRUE(store.ParseAccounts("100001 a Bot\n100002 b Ann\n", error));
    // A reference into the store, so the edits below change what Watchers sees.
    Account& bot = *store.Find("100001");
    EXPECT_EQ(store.AddItem(bot, MakeGroup("ChatList", 101, {})), kSsiOk);
    // The group id decides, not the name: a second group 101 is refused although it is called
    // differently.
    EXPECT_EQ(store.AddItem(bot, MakeGroup("Again", 101, {})), kSsiExists);
    EXPECT_EQ(store.AddItem(bot, MakeContact("100002", 101, 102, "USER102")), kSsiOk);
    // A new item id does not help either; the same UIN in the same group is already there.
    EXPECT_EQ(store.AddItem(bot, MakeContact("100002", 101, 103, "x")), kSsiExists);
    EXPECT_EQ(store.AddItem(bot, MakeContact("not-a-uin", 101, 104, "x")), kSsiInvalid);
    // Permit and deny entries are built as contacts and then given another type. 100002 is already
    // a contact, yet its permit entry is accepted, so items of different types do not clash.
    SsiItem permit = MakeContact("100002", 0, 110, "");
    permit.type = kSsiPermit;
    SsiItem deny = MakeContact("100003", 0, 111, "");
    deny.type = kSsiDeny;
    EXPECT_EQ(store.AddItem(bot, permit), kSsiOk);
    EXPECT_EQ(store.AddItem(bot, deny), kSsiOk);
    EXPECT_EQ(store.AddItem(bot, permit), kSsiExists);
    EXPECT_EQ(store.UpdateItem(bot, MakeGroup("ChatList", 101, {102})), kSsiOk);
    EXPECT_EQ(store.UpdateItem(bot, MakeGroup("Nope", 555, {})), kSsiNotFound);
    EXPECT_EQ(store.Watchers("100002"), std::vector<std::string>{"100001"});
    // The nickname is left empty here, so deleting does not depend on it.
    EXPECT_EQ(store.DeleteItem(bot, MakeContact("100002", 101, 102, "")), kSsiOk);
    // The permit entry for 100002 is still in the list; only a contact entry makes its owner a
    // watcher.
    EXPECT_TRUE(store.Watchers("100002").empty());
    EXPECT_EQ(store.DeleteItem(bot, MakeContact("100002", 101, 102, "")), kSsiNotFound);
}

TEST(DevserverAccounts, StateFileRoundTrip) {
    std::string dir = TempDir();
    std::string path = dir + "/state.txt";
    AccountStore a;
    std::string error;
    ASSERT_TRUE(a.ParseAccounts("100001 a Bot\n100002 b Ann\n", error));
    Account& bot = *a.Find("100001");
    a.AddItem(bot, MakeGroup("\xD7\xE0\xF2", 7, {8}));  // a CP1251 name
    // The length is given because the name contains a zero byte; without it the string would end
    // after "N". The seven bytes check that the file format keeps zero and non-ASCII bytes.
    SsiItem odd = MakeContact("100002", 7, 8, std::string("N\0\xFF ick", 7));
    a.AddItem(bot, odd);
    a.Find("100002")->requiresAuth = true;
    ASSERT_TRUE(a.SaveState(path, error)) << error;

    AccountStore b;
    // The second store starts from the same accounts without the edits, so whatever matches below
    // came from the state file.
    ASSERT_TRUE(b.ParseAccounts("100001 a Bot\n100002 b Ann\n", error));
    ASSERT_TRUE(b.LoadState(path, error)) << error;
    EXPECT_EQ(b.Find("100001")->list, a.Find("100001")->list);
    EXPECT_TRUE(b.Find("100002")->requiresAuth);

    // A missing file is a fresh start; a damaged one is refused with its line.
    AccountStore c;
    EXPECT_TRUE(c.LoadState(dir + "/missing", error));
    std::ofstream(dir + "/bad") << "vorbel-devserver-state 1\nitem 100001 x y z\n";
    EXPECT_FALSE(c.LoadState(dir + "/bad", error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    // Here the header itself is missing, and the file is refused as well.
    std::ofstream(dir + "/other") << "hello\n";
    EXPECT_FALSE(c.LoadState(dir + "/other", error));
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
