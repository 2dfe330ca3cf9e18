// The server-side list's traffic: the list reply mirrored into the roster with its renames,
// the end of set-up, the requests that add new users to the folder, acknowledgements and
// authorisation, all read back as the SNACs in the outgoing queue and the console lines.
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "oscar/MessageFixture.h"
#include "session/Interface.h"

namespace vorbel {
namespace test {
namespace {

// One item in wire order: name length, name, group id, item id, type, data length, data. Both
// lengths are taken from the strings, so an item made here is whole in itself; tests for broken
// input cut the finished bytes or put a wrong length into the data.
std::string Item(const std::string& name, unsigned group, unsigned id, unsigned type,
                 const std::string& data) {
    return Bytes().W(name.size()).S(name).W(group).W(id).W(type).W(data.size()).S(data).s;
}

// The nick travels as UTF-8 and reaches the roster as CP1251: the tests put in the bytes 0xD0 0x81
// and read back 0xA8.
std::string NickData(const std::string& nick) { return Bytes().Tlv(0x0131, nick).s; }

// A list in one piece: a leading zero byte, the number of items, the items, then a four-byte time.
// Tests that need a list in parts or a wrong count build the body by hand.
std::string ListReply(const std::vector<std::string>& items) {
    Bytes b;
    b.B(0).W(items.size());
    for (const std::string& item : items) b.S(item);
    b.D(0x12345678);
    return Snac(0x0013, 0x0006, 0, b.s);
}

// A file that does not exist reads as an empty string, so a search in it finds nothing, which is
// what the checks for a list not yet saved expect.
std::string ReadFile(const char* szName) {
    std::ifstream in(szName, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class ServerList : public MessageTest {
protected:
    void SetUp() override {
        MessageTest::SetUp();
        // The switches are on from the start, so a test turns one off to show what it holds back:
        // fUpdate the mirroring into the roster, fAutoAdd the adding of new users.
        fUpdate = true;
        fRenameContacts = true;
        fAutoAdd = true;
    }

    // The list of a fresh connection holding only the master group.
    void EmptyListArrived() { Receive(ListReply({Item("", 0, 0, kItemGroup, "")})); }

    static std::vector<uint8_t> Body(const std::string& s) {
        return std::vector<uint8_t>(s.begin(), s.end());
    }
};

TEST_F(ServerList, ListReplyMirrorsNicksIntoTheRosterWithRenames) {
    // 100005 already holds Anna, so the two contacts with that nick become Anna2 and Anna3 in list
    // order. 100008 is known as Old and is renamed to New.
    ASSERT_EQ(lpclList->AddContact("100005", "Anna"), kAddDone);
    ASSERT_EQ(lpclList->AddContact("100008", "Old"), kAddDone);
    Receive(ListReply({
        Item("", 0, 0, kItemGroup, ""),
        Item("General", 5, 0, kItemGroup, Bytes().Tlv(0x00C8, Bytes().W(1).W(2).s).s),
        Item("100002", 5, 1, kItemContact, NickData("Anna")),
        Item("100003", 5, 2, kItemContact, NickData("Anna")),
        Item("100004", 5, 3, kItemContact, Bytes().Tlv(0x0066, "").s),  // data, but no nick
        Item("100006", 5, 4, kItemContact, ""),                         // no data at all
        Item("100007", 5, 6, kItemContact, NickData("\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0")),  // "Ёлка"
        Item("100008", 5, 7, kItemContact, NickData("New")),
    }));
    EXPECT_EQ(lpclList->GetContactName("100002"), "Anna2");
    EXPECT_EQ(lpclList->GetContactName("100003"), "Anna3");
    EXPECT_EQ(lpclList->GetContactName("100004"), "NoName1");
    // An item without any data gets no roster entry, while one with data but no nick gets a
    // made-up name. In the remote list both stay, as the child ids 3 and 4 below show.
    EXPECT_FALSE(lpclList->IsContactInListByUIN("100006"));
    EXPECT_EQ(lpclList->GetContactName("100007"), "\xA8\xEB\xEA\xE0");
    EXPECT_EQ(lpclList->GetContactName("100008"), "New");
    EXPECT_NE(ReadFile(kContactsFileName).find("100003"), std::string::npos);  // saved

    ASSERT_NE(lprlRemoteList->FindItem(6), nullptr);
    EXPECT_EQ(lprlRemoteList->FindItem(6)->strNick, "\xA8\xEB\xEA\xE0");
    EXPECT_EQ(lprlRemoteList->GetChildren(5), (std::vector<uint16_t>{1, 2, 3, 4, 6, 7}));
}

TEST_F(ServerList, NameSearchesOverALongListGiveTheNamesOfASearchFromTheStart) {
    ASSERT_EQ(lpclList->AddContact("100001", "Anna"), kAddDone);
    ASSERT_EQ(lpclList->AddContact("100050", "Anna4"), kAddDone);  // already holds a later name
    ASSERT_EQ(lpclList->AddContact("100002", "NoName2"), kAddDone);
    ASSERT_EQ(lpclList->AddContact("100060", "NoName1"), kAddDone);  // renamed below: frees NoName1
    std::vector<std::string> vItems = {Item("", 0, 0, kItemGroup, ""),
                                       Item("G", 5, 0, kItemGroup, "")};
    std::string strNoNick = Bytes().Tlv(0x0066, "").s;
    unsigned wId = 1;
    auto Add = [&](const std::string& strUin, const std::string& strData) {
        vItems.push_back(Item(strUin, 5, wId++, kItemContact, strData));
    };
    // Anna is taken, so the numbers are tried from 2: Anna2, Anna3, then Anna5, because 100050
    // holds Anna4. When 100050 itself comes with the nick Anna, its search passes 2 and 3 and
    // stops at its own Anna4.
    Add("100010", NickData("Anna"));
    Add("100011", NickData("Anna"));
    Add("100012", NickData("Anna"));
    Add("100050", NickData("Anna"));  // keeps Anna4: its own name ends its search
    // NoName1 and NoName2 are taken, so 100020 gets NoName3. The rename of 100060 then frees
    // NoName1, and 100021 must get it: a search that simply went on from the last number would
    // give NoName4.
    Add("100020", strNoNick);
    Add("100060", NickData("Zed"));  // NoName1 is free from here on
    Add("100021", strNoNick);
    for (int i = 0; i < 1000; ++i)  // a part of a long list fits in one frame
        Add(std::to_string(101000 + i), NickData("Bob"));
    // The long runs have to end at the names a full search would find. The first Bob has no number
    // and the thousandth is Bob1000; the contacts without a nick start at NoName4, since 1 to 3
    // are taken, and end at NoName1003.
    for (int i = 0; i < 1000; ++i) Add(std::to_string(103000 + i), strNoNick);
    Receive(ListReply(vItems));

    const std::pair<const char*, const char*> kNames[] = {
        {"100010", "Anna2"},   {"100011", "Anna3"},   {"100012", "Anna5"},
        {"100050", "Anna4"},   {"100020", "NoName3"}, {"100060", "Zed"},
        {"100021", "NoName1"}, {"101000", "Bob"},     {"101001", "Bob2"},
        {"101999", "Bob1000"}, {"103000", "NoName4"}, {"103999", "NoName1003"},
    };
    for (const auto& row : kNames)
        EXPECT_STREQ(lpclList->GetContactName(row.first).c_str(), row.second) << row.first;
}

TEST_F(ServerList, WithoutFUpdateTheListIsBuiltButNothingMirrored) {
    // The list is still kept in lprlRemoteList and the roster is still written out, which is how
    // 100030 reaches the file. What fUpdate stops is the copying of contacts into the roster.
    fUpdate = false;
    ASSERT_EQ(lpclList->AddContact("100030", "Zoe"), kAddDone);  // in memory only so far
    Receive(ListReply({Item("", 0, 0, kItemGroup, ""), Item("G", 5, 0, kItemGroup, ""),
                       Item("100002", 5, 1, kItemContact, NickData("Anna"))}));
    EXPECT_FALSE(lpclList->IsContactInListByUIN("100002"));
    EXPECT_NE(lprlRemoteList->FindContact("100002"), nullptr);
    EXPECT_NE(ReadFile(kContactsFileName).find("100030"),
              std::string::npos);  // the roster was saved
}

TEST_F(ServerList, ItemsPastTheEndOfTheSnacEndTheReading) {
    std::string strGood = ListReply({Item("", 0, 0, kItemGroup, ""),
                                     Item("G", 5, 0, kItemGroup, ""),
                                     Item("100002", 5, 1, kItemContact, NickData("Anna")),
                                     Item("100003", 5, 2, kItemContact, NickData("Bert"))});
    // Every cut of the reply is read safely; the items wholly inside stay.
    for (std::size_t n = 10; n < strGood.size(); ++n) {
        // Each cut starts from a fresh list and a roster without the two contacts, so the items
        // are added anew and not met as known ones.
        FreeRemoteList();
        NewRemoteList();
        lpclList->DelContactByUIN("100002");
        lpclList->DelContactByUIN("100003");
        Receive(strGood.substr(0, n));
    }
    // Cut one byte into the last item (the reply ends with a 4-byte time).
    FreeRemoteList();
    NewRemoteList();
    lpclList->DelContactByUIN("100002");
    lpclList->DelContactByUIN("100003");
    // The last five bytes are the four of the time and the final byte of the nick Bert. The data
    // length of that item then points past the end, so 100003 is dropped whole while 100002 before
    // it stays.
    Receive(strGood.substr(0, strGood.size() - 5));
    EXPECT_TRUE(lpclList->IsContactInListByUIN("100002"));
    EXPECT_NE(lprlRemoteList->FindContact("100002"), nullptr);
    EXPECT_EQ(lprlRemoteList->FindContact("100003"), nullptr);

    // A count larger than the items present, and a nick TLV longer than its item's data.
    FreeRemoteList();
    NewRemoteList();
    std::string strBadTlv = Item("100004", 5, 3, kItemContact, Bytes().W(0x0131).W(40).S("Zed").s);
    // The count says nine and two items follow, with no time after them. The nick TLV claims 40
    // bytes and has 3: the item itself is kept, with an empty nick.
    Receive(Snac(0x0013, 0x0006, 0,
                 Bytes().B(0).W(9).S(Item("", 0, 0, kItemGroup, "")).S(strBadTlv).s));
    EXPECT_NE(lprlRemoteList->FindItem(3), nullptr);
    EXPECT_EQ(lprlRemoteList->FindItem(3)->strNick, "");
}

TEST_F(ServerList, FirstListOfAConnectionFinishesTheSetUp) {
    fWellCome = true;
    EmptyListArrived();
    EXPECT_FALSE(fWellCome);
    EXPECT_EQ(CurrentPhase(), ConnectionPhase::kWorking);
    EXPECT_EQ(vConsole, (std::vector<std::string>{"Welcome!!!"}));
    std::vector<DecodedSnac> vSnacs = SentSnacs();
    ASSERT_EQ(vSnacs.size(), 3u);
    EXPECT_EQ(vSnacs[0].family, 0x0013);
    EXPECT_EQ(vSnacs[0].subtype, 0x0007);
    EXPECT_EQ(vSnacs[1].subtype, 0x001E);
    EXPECT_EQ(vSnacs[2].subtype, 0x0002);
    // The keep-alive timer is switched off so that it cannot add a packet to the queue that is
    // checked next.
    SwitchTimer(SessionTimer::kKeepAlive, false);

    EmptyListArrived();  // a later list only reads its items
    EXPECT_TRUE(SentSnacs().empty());
    EXPECT_TRUE(vConsole.empty());
}

TEST_F(ServerList, AListInPartsFinishesTheSetUpAtItsFirstAndIsSavedAfterItsLast) {
    fWellCome = true;
    // Builds one part of a list. The 0x0001 in the SNAC's flags says that more parts follow; the
    // last part carries 0.
    auto Part = [](bool fMore, const std::vector<std::string>& vItems) {
        Bytes b;
        b.B(0).W(vItems.size());
        for (const std::string& item : vItems) b.S(item);
        b.D(0x12345678);
        return Bytes().W(0x0013).W(0x0006).W(fMore ? 0x0001 : 0x0000).D(0).S(b.s).s;
    };
    Receive(Part(true, {Item("", 0, 0, kItemGroup, ""), Item("G", 5, 0, kItemGroup, ""),
                        Item("100002", 5, 1, kItemContact, NickData("Anna"))}));
    // The set-up does not wait for the rest: the first part already ends it and mirrors its
    // contacts. The file is left alone until the last part, so a half-read list is not written in
    // between.
    EXPECT_FALSE(fWellCome);
    EXPECT_EQ(vConsole, (std::vector<std::string>{"Welcome!!!"}));
    EXPECT_EQ(lpclList->GetContactName("100002"), "Anna");
    EXPECT_EQ(ReadFile(kContactsFileName).find("100002"), std::string::npos);  // more to come
    SwitchTimer(SessionTimer::kKeepAlive, false);

    Receive(Part(false, {Item("100003", 5, 2, kItemContact, NickData("Bert"))}));
    EXPECT_EQ(lprlRemoteList->GetChildren(5), (std::vector<uint16_t>{1, 2}));
    std::string strFile = ReadFile(kContactsFileName);
    EXPECT_NE(strFile.find("100002"), std::string::npos);
    EXPECT_NE(strFile.find("100003"), std::string::npos);
}

TEST_F(ServerList, AListWhoseLastPartNeverComesIsSavedWhenTheListEnds) {
    // A cut-off list can end in these two ways, and each must write out what was mirrored so far.
    // The rows use different contacts because the first leaves 100002 in the file, where the
    // second row's check before the end would find it.
    struct Row {
        const char* szName;
        void (*pfnEnd)();
        const char* szUIN;
    } const kRows[] = {
        {"a loss or a stop", FreeRemoteList, "100002"},
        {"the next connect attempt", NewRemoteList, "100005"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.szName);
        NewRemoteList();
        Bytes b;
        b.B(0).W(3);
        b.S(Item("", 0, 0, kItemGroup, "")).S(Item("G", 5, 0, kItemGroup, ""));
        b.S(Item(row.szUIN, 5, 1, kItemContact, NickData("Anna"))).D(0x12345678);
        Receive(Bytes().W(0x0013).W(0x0006).W(0x0001).D(0).S(b.s).s);
        EXPECT_EQ(ReadFile(kContactsFileName).find(row.szUIN), std::string::npos);
        row.pfnEnd();
        EXPECT_NE(ReadFile(kContactsFileName).find(row.szUIN), std::string::npos);
    }
}

TEST_F(ServerList, ANewUserIsAddedToTheFolderWithTheRequestSequence) {
    EmptyListArrived();
    SentSnacs();
    AddIncomingContact(const_cast<char*>("100011"), csMain.Socket);
    std::vector<DecodedSnac> vSnacs = SentSnacs();
    // In order: begin of the change, add the folder, add the contact, update the folder with its
    // member ids, end of the change. The folder comes before the contact because the contact names
    // it as its group.
    ASSERT_EQ(vSnacs.size(), 5u);
    EXPECT_EQ(vSnacs[0].subtype, 0x0011);
    EXPECT_EQ(vSnacs[0].requestId, 0x000Bu);
    EXPECT_EQ(vSnacs[1].subtype, 0x0008);
    EXPECT_EQ(vSnacs[1].requestId, 0x0008u);
    EXPECT_EQ(vSnacs[1].body, Body(Item("ChatList", 101, 0, kItemGroup, "")));
    EXPECT_EQ(vSnacs[2].subtype, 0x0008);
    // Folder and contact draw their ids from one counter, 101 and then 102. The contact's id also
    // serves as the request id, so that the acknowledgement can be matched to the item, and it
    // forms the nick USER102.
    EXPECT_EQ(vSnacs[2].requestId, 102u);
    EXPECT_EQ(vSnacs[2].body, Body(Item("100011", 101, 102, kItemContact, NickData("USER102"))));
    EXPECT_EQ(vSnacs[3].subtype, 0x0009);
    EXPECT_EQ(vSnacs[3].requestId, 0x0009u);
    EXPECT_EQ(vSnacs[3].body,
              Body(Item("ChatList", 101, 0, kItemGroup, Bytes().Tlv(0x00C8, Bytes().W(102).s).s)));
    EXPECT_EQ(vSnacs[4].subtype, 0x0012);
    EXPECT_EQ(vSnacs[4].requestId, 0x000Cu);
    EXPECT_EQ(lpclList->GetContactName("100011"), "USER102");

    // A second new user: the folder exists, so no add-group; the member list grows.
    AddIncomingContact(const_cast<char*>("100012"), csMain.Socket);
    vSnacs = SentSnacs();
    ASSERT_EQ(vSnacs.size(), 4u);
    EXPECT_EQ(vSnacs[1].requestId, 103u);
    // The update carries the folder's whole member list, so 102 must be sent again along with 103.
    EXPECT_EQ(vSnacs[2].body, Body(Item("ChatList", 101, 0, kItemGroup,
                                        Bytes().Tlv(0x00C8, Bytes().W(102).W(103).s).s)));
    EXPECT_EQ(lpclList->GetContactName("100012"), "USER103");

    // Known users, no socket, fAutoAdd off, or a UIN the roster cannot hold: nothing.
    AddIncomingContact(const_cast<char*>("100011"), csMain.Socket);
    AddIncomingContact(const_cast<char*>("100013"), nullptr);
    fAutoAdd = false;
    AddIncomingContact(const_cast<char*>("100013"), csMain.Socket);
    fAutoAdd = true;
    AddIncomingContact(const_cast<char*>("12x"), csMain.Socket);
    EXPECT_TRUE(SentSnacs().empty());
}

TEST_F(ServerList, NoUserIsAddedBeforeTheServersListHasArrived) {
    // Messages can arrive before the list: its folder is unknown then, and adding would
    // create the folder again for every new user.
    AddIncomingContact(const_cast<char*>("100011"), csMain.Socket);
    AddIncomingContact(const_cast<char*>("100012"), csMain.Socket);
    EXPECT_TRUE(SentSnacs().empty());
    EXPECT_FALSE(lpclList->IsContactInListByUIN("100011"));

    Receive(ListReply({Item("", 0, 0, kItemGroup, ""), Item("ChatList", 7, 0, kItemGroup, "")}));
    SentSnacs();
    AddIncomingContact(const_cast<char*>("100011"), csMain.Socket);
    std::vector<DecodedSnac> vSnacs = SentSnacs();
    ASSERT_EQ(vSnacs.size(), 4u);  // the folder exists on the server: no add-group
    // The folder keeps the server's id 7. With no folder to create, the id 101, which was the
    // folder's in the test above, goes to the contact.
    EXPECT_EQ(vSnacs[1].body, Body(Item("100011", 7, 101, kItemContact, NickData("USER101"))));
}

TEST_F(ServerList, AStrangersFirstMessageAddsItThroughTheInterpreter) {
    EmptyListArrived();
    SentSnacs();
    Receive(Channel1("100020", {TextFragment("hello?")}));
    std::vector<DecodedSnac> vSnacs = SentSnacs();
    ASSERT_GE(vSnacs.size(), 5u);
    EXPECT_EQ(vSnacs[0].subtype, 0x0011);
    EXPECT_EQ(lpclList->GetContactName("100020"), "USER102");
}

TEST_F(ServerList, AuthorisationGrantAddsTheUserOnce) {
    EmptyListArrived();
    SentSnacs();
    Receive(Channel4("100021", kMsgAuthGranted, ""));
    EXPECT_EQ(vConsole, (std::vector<std::string>{"You were authorised by: 100021 ()"}));
    EXPECT_EQ(SentSnacs().size(), 5u);
    Receive(Channel4("100021", kMsgAuthGranted, ""));  // now in the roster: nothing is sent
    EXPECT_TRUE(SentSnacs().empty());
}

// The request id picks the first line: 8 is the folder, 9 the folder's update, which prints
// nothing, and the other ids used here are looked up as item ids.
struct AckCase {
    unsigned requestId;
    unsigned code;
    std::vector<std::string> lines;
};

TEST_F(ServerList, AcknowledgementsGiveTheirLines) {
    EmptyListArrived();
    AddIncomingContact(const_cast<char*>("100011"), csMain.Socket);
    // clang-format off
    const std::vector<AckCase> cases = {
        {8, 0x0003, {"Folder adding result ChatList:", "Error: Item you want to add allready exists"}},
        {8, 0x0000, {"Folder adding result ChatList:", "Contact is added"}},
        {9, 0x0000, {}},
        {102, 0x0000, {"Contact adding result 100011 (USER102):", "Contact is added"}},
        {102, 0x0002, {"Contact adding result 100011 (USER102):", "Error: Item you want to modify not found in list"}},
        {102, 0x000A,
         {"Contact adding result 100011 (USER102):", "Error: Error adding item (invalid id, allready in list, invalid data)"}},
        {102, 0x000C,
         {"Contact adding result 100011 (USER102):", "Error: Can't add item. Limit for this type of items exceeded"}},
        {102, 0x000D, {"Contact adding result 100011 (USER102):", "Error: Trying to add ICQ contact to an AIM list"}},
        {102, 0x0055, {"Contact adding result 100011 (USER102):"}},
        // An id of no item (the list was made anew since the request): empty name and nick.
        {555, 0x000E, {"Contact adding result  ():", "Error: Can't add this contact because it requires authorization"}},
    };
    // clang-format on
    for (const AckCase& c : cases) {
        // A code without a text, 0x0055, gives the heading alone, and an id of no item still
        // prints its heading with name and nick left empty. Receive starts with an empty console,
        // so each row sees its own lines.
        Receive(Snac(0x0013, 0x000E, c.requestId, Bytes().W(c.code).s));
        EXPECT_EQ(vConsole, c.lines) << c.requestId << " " << c.code;
    }
    Receive(Snac(0x0013, 0x000E, 102, ""));  // no result code at all
    EXPECT_TRUE(vConsole.empty());
}

TEST_F(ServerList, AuthorisationRequestsAndReplies) {
    fAskAuth = true;
    // The request holds the name with its length in front, then a reason. With fAskAuth on it is
    // granted at once.
    Receive(Snac(0x0013, 0x0019, 0, Bytes().B(5).S("12345").W(3).S("pls").W(0).s));
    EXPECT_EQ(vConsole, (std::vector<std::string>{"Authorization is done"}));
    std::vector<DecodedSnac> vSnacs = SentSnacs();
    ASSERT_EQ(vSnacs.size(), 1u);
    EXPECT_EQ(vSnacs[0].subtype, 0x001A);
    EXPECT_EQ(vSnacs[0].requestId, 0x0017u);
    // The answer repeats the length and the name; the 1 grants the request and the two zeros are
    // the length of an empty reason.
    EXPECT_EQ(vSnacs[0].body, (std::vector<uint8_t>{5, '1', '2', '3', '4', '5', 1, 0, 0}));

    // The length says 40 and three bytes follow. The request gets no answer, since a name read to
    // that length would run past the SNAC.
    Receive(Snac(0x0013, 0x0019, 0, Bytes().B(40).S("123").s));  // a name past the end
    EXPECT_TRUE(SentSnacs().empty());

    fAskAuth = false;
    Receive(Snac(0x0013, 0x0019, 0, Bytes().B(5).S("12345").s));
    EXPECT_TRUE(vConsole.empty());
    EXPECT_TRUE(SentSnacs().empty());

    // AuthContact sends the same grant without a request and with fAskAuth off; its request id is
    // 0x64 where the automatic answer has 0x17.
    AuthContact(String("54321"), csMain.Socket);
    vSnacs = SentSnacs();
    ASSERT_EQ(vSnacs.size(), 1u);
    EXPECT_EQ(vSnacs[0].requestId, 0x0064u);
    EXPECT_EQ(vSnacs[0].body, (std::vector<uint8_t>{5, '5', '4', '3', '2', '1', 1, 0, 0}));
}

TEST_F(ServerList, ListErrorsAreReportedInWords) {
    Receive(Snac(0x0013, 0x0001, 0, Bytes().W(0x0005).s));
    EXPECT_EQ(vConsole,
              (std::vector<std::string>{"Error: server list", "Requested service unavailable"}));
}

TEST_F(ServerList, ReplacingTheListNeverOverlapsItsUse) {
    // The connection's life replaces and discards the list on other threads while the packet
    // thread reads a list reply and adds users: the list's lock keeps them apart.
    std::string strReply = ListReply({Item("", 0, 0, kItemGroup, ""),
                                      Item("G", 5, 0, kItemGroup, ""),
                                      Item("100002", 5, 1, kItemContact, NickData("Anna"))});
    std::vector<unsigned char> vReply(strReply.begin(), strReply.end());
    std::atomic<bool> fDone{false};
    std::thread life([&] {
        // Between the end of one round and the start of the next there is no list, so the loop
        // below also runs into moments without one.
        while (!fDone) {
            NewRemoteList();
            FreeRemoteList();
        }
    });
    for (int i = 0; i < 300; ++i) {
        HandleListSNAC(vReply.data(), static_cast<unsigned short>(vReply.size()), csMain.Socket);
        // A new UIN each time, because nothing is added for one that the roster already holds.
        std::string strUIN = std::to_string(200000 + i);
        AddIncomingContact(&strUIN[0], csMain.Socket);
        // Nothing is sent from the queue here, so it is emptied each round or it would grow
        // through the whole run.
        lpdgManager->EmptyQueue();
    }
    fDone = true;
    life.join();
    // Each round of the thread ends with FreeRemoteList, so after the join there is no list; a new
    // one is made before the fixture is taken down.
    NewRemoteList();
}

TEST_F(ServerList, MangledListSnacsAreReadWithinTheirBounds) {
    fAskAuth = true;
    // The samples to be mangled are a list, an acknowledgement, an authorisation request and an
    // error. fAskAuth is on so that a changed request can still reach the code that answers it.
    Mutations({ListReply({Item("", 0, 0, kItemGroup, ""),
                          Item("G", 5, 0, kItemGroup, Bytes().Tlv(0x00C8, Bytes().W(1).s).s),
                          Item("100002", 5, 1, kItemContact,
                               NickData("\xD0\x90nna") + Bytes().Tlv(0x0066, "").s),
                          Item("100003", 0, 2, kItemPermit, NickData("P"))}),
               Snac(0x0013, 0x000E, 1, Bytes().W(0).s),
               Snac(0x0013, 0x0019, 0, Bytes().B(5).S("12345").W(0).s),
               Snac(0x0013, 0x0001, 0, Bytes().W(3).s)},
              1500);
}

}  // namespace
}  // namespace test
}  // namespace vorbel

namespace vorbel {
namespace test {
namespace {

// The engine reaches the bot only through its hooks: without them a member's line, a presence
// and the server's list leave the scripts and the roster alone (and nothing breaks); with them
// each reaches the bot.
TEST_F(ServerList, TheBotSeesTheEnginesTrafficOnlyThroughTheHooks) {
    // What to look for afterwards: each kind of traffic leaves its mark in another place, so the
    // case names the mark and the switch below reads it.
    enum class Sign { kScriptsGotALine, kAnnOnline, kZoeInRoster };
    struct Case {
        const char* szName;
        std::string strSnac;
        Sign sign;
    };
    const Case aCases[] = {
        {"a member's line", Channel1("100002", {TextFragment("hello")}), Sign::kScriptsGotALine},
        {"a presence", Snac(0x0003, 0x000B, 0, Bytes().B(6).S("100002").s), Sign::kAnnOnline},
        {"the server's list",
         ListReply({Item("", 0, 0, kItemGroup, ""),
                    Item("General", 5, 0, kItemGroup, Bytes().Tlv(0x00C8, Bytes().W(1).s).s),
                    Item("100009", 5, 1, kItemContact, NickData("Zoe"))}),
         Sign::kZoeInRoster},
    };
    Member("100002", "Ann");
    // Kept so that the run without hooks can be undone; they are put back right after the SNAC is
    // handled, before the result is read.
    const EngineHooks hooksOfTheBot = CurrentEngineHooks();
    // Without the hooks first: what they leave alone, the run with them finds unchanged.
    for (bool fHooks : {false, true}) {
        for (const Case& c : aCases) {
            SCOPED_TRACE(std::string(c.szName) + (fHooks ? ", hooks set" : ", no hooks"));
            SetEngineHooks(fHooks ? hooksOfTheBot : EngineHooks());
            std::vector<unsigned char> v(c.strSnac.begin(), c.strSnac.end());
            testing::internal::CaptureStderr();
            lpdgManager->HandleSNAC(v.data(), static_cast<unsigned short>(v.size()), csMain.Socket);
            testing::internal::GetCapturedStderr();
            SetEngineHooks(hooksOfTheBot);
            bool fBotSaw = false;
            switch (c.sign) {
            // Exactly one, not at least one: a line handed over twice would fail too.
            case Sign::kScriptsGotALine: fBotSaw = HandedToScripts().size() == 1; break;
            case Sign::kAnnOnline: fBotSaw = lpclList->IsOnLineByUIN("100002"); break;
            case Sign::kZoeInRoster: fBotSaw = lpclList->IsContactInListByUIN("100009"); break;
            }
            EXPECT_EQ(fBotSaw, fHooks);
            // The scripts' messages are cleared, or the line of this run would be counted again in
            // a later one; packets queued in answer go as well.
            hoICQMessages.Clear();
            lpdgManager->EmptyQueue();
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace vorbel
