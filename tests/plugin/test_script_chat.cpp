// What scripts get of the chat, on the bridge's own code in the host stand-in (whose string
// copy sign-extends like the real abstract machine): texts as zero-extended cells, the
// joins and leaves in order with the lines, and the member natives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bot/Contacts.h"
#include "bot/Interpreter.h"
#include "plugin/ChatView.h"
#include "plugin/HandOff.h"
#include "plugin/IcqPlug.h"
#include "tools/host/HostStandIn.h"

namespace {

PluginEntryPoints BridgeEntryPoints() {
    PluginEntryPoints entry;
    entry.Load = PluginLoad;
    entry.AmxLoad = PluginAmxLoad;
    entry.AmxUnload = PluginAmxUnload;
    entry.ProcessTick = PluginProcessTick;
    return entry;
}

std::string UpperBytes() {
    std::string strBytes;
    for (int c = 0x80; c <= 0xFF; ++c) {
        strBytes += static_cast<char>(c);
    }
    return strBytes;
}

std::vector<cell> ZeroExtended(const std::string& strText) {
    std::vector<cell> vCells;
    for (char c : strText) {
        vCells.push_back(static_cast<unsigned char>(c));
    }
    return vCells;
}

// A roster of its own as the process's roster for the test's length.
class ScriptChat : public ::testing::Test {
protected:
    void SetUp() override {
        lpSaved = lpclList;
        lpclList = &list;
        hoICQMessages.Clear();
        ASSERT_TRUE(host.UseEntryPoints(BridgeEntryPoints()));
        host.ClearRecords();
    }
    void TearDown() override {
        hoICQMessages.Clear();
        mvChatMembers.Clear();
        lpclList = lpSaved;
    }
    // The calls of one script, as "Public(arg, arg, ...)" with numbers for leave reasons.
    std::vector<std::string> CallsOf(const std::string& strScript) {
        std::vector<std::string> vOut;
        for (const PublicCall& call : host.Calls()) {
            if (call.strScript != strScript) {
                continue;
            }
            std::string strLine = call.strPublic + "(";
            for (size_t i = 0; i < call.vArgs.size(); ++i) {
                bool fNumber = call.strPublic == kOnICQLeave && i == 2;
                strLine += (i ? ", " : "") +
                           (fNumber ? std::to_string(call.vCells[i]) : call.vArgs[i]);
            }
            vOut.push_back(strLine + ")");
        }
        return vOut;
    }

    ContactsList list{false};
    ContactsList* lpSaved = nullptr;
    HostStandIn host;
};

}  // namespace

TEST_F(ScriptChat, UpperCp1251BytesReachTheScriptAsOneZeroExtendedCellEach) {
    const std::string strName = "\xC8\xE2\xE0\xED";  // "Иван"
    const std::string strText = UpperBytes();
    AMX* a = host.AddScript("A", true);
    cell nHeap = host.HeapTop(a);
    PostICQMessage(strName.c_str(), strText.c_str());
    host.Tick();
    std::vector<PublicCall> vCalls = host.Calls();
    ASSERT_EQ(vCalls.size(), 1u);
    EXPECT_EQ(vCalls[0].vRaw.at(0), ZeroExtended(strName));
    EXPECT_EQ(vCalls[0].vRaw.at(1), ZeroExtended(strText));
    EXPECT_EQ(vCalls[0].vArgs, (std::vector<std::string>{strName, strText}));
    EXPECT_EQ(host.HeapTop(a), nHeap);

    // The stand-in's own string copy is the real machine's: it would have garbled the text.
    auto pPushString = reinterpret_cast<amx_PushString_t>(
        static_cast<void**>(host.DataTable()[kPluginDataAmxExports])[kAmxPushString]);
    cell addr = 0;
    ASSERT_EQ(pPushString(a, &addr, nullptr, strText.c_str(), 0, 0), AMX_ERR_NONE);
    EXPECT_EQ(host.CellsAt(a, addr, 1).at(0), static_cast<cell>(0xFFFFFF80));
    EXPECT_NE(host.StringAt(a, addr), strText);
}

TEST_F(ScriptChat, JoinsAndLeavesReachEveryScriptInOrderWithTheLines) {
    host.AddScript("A", true);
    AMX* b = host.AddScript("B", false);
    host.AddPublic(b, kOnICQJoin);
    host.AddPublic(b, kOnICQLeave);
    struct Contact {
        const char* szUIN;
        const char* szName;
    };
    // The bot's own account enters too, but scripts never hear of it.
    SetOwnAccount("100001", "Bot");
    for (const Contact& c :
         {Contact{"100001", "Bot"}, Contact{"100002", "Ann"}, Contact{"100003", "Bob"},
          Contact{"100004", "Carol"}, Contact{"100005", "Dave"}, Contact{"100006", "Eve"}}) {
        list.AddContact(c.szUIN, c.szName);
        list.SetChatByUIN(c.szUIN, true);
    }
    list.UpdateContacts();
    PostICQMessage("Ann", "hi");
    list.SetChatByUIN("100002", false);  // /out
    list.SetChatByUIN("100003", false, kLeaveKicked);
    list.SetBanByUIN("100004", true);
    list.SetChatByUIN("100005", false, kLeaveOffline);
    list.DelContactByUIN("100006");     // taken off the roster while in the chat
    list.SetChatByUIN("100004", true);  // banned: no join
    PostICQMessage("Bob", "bye");       // the leaves go first, though nobody told the roster
    host.Tick();

    const std::vector<std::string> vJoins = {"OnICQJoin(Ann, 100002)", "OnICQJoin(Bob, 100003)",
                                             "OnICQJoin(Carol, 100004)", "OnICQJoin(Dave, 100005)",
                                             "OnICQJoin(Eve, 100006)"};
    const std::vector<std::string> vLeaves = {
        "OnICQLeave(Ann, 100002, 0)", "OnICQLeave(Bob, 100003, 1)", "OnICQLeave(Carol, 100004, 2)",
        "OnICQLeave(Dave, 100005, 3)", "OnICQLeave(Eve, 100006, 1)"};
    std::vector<std::string> vB = vJoins;
    vB.insert(vB.end(), vLeaves.begin(), vLeaves.end());
    EXPECT_EQ(CallsOf("B"), vB);
    EXPECT_EQ(CallsOf("A"),
              (std::vector<std::string>{"OnICQMessage(Ann, hi)", "OnICQMessage(Bob, bye)"}));
    std::vector<std::string> vLog = host.LogTexts();
    ASSERT_EQ(vLog.size(), 12u);
    EXPECT_EQ(vLog[0], "Ann (100002) joined the chat");
    EXPECT_EQ(vLog[5], "Ann hi");
    EXPECT_EQ(vLog[9], "Dave (100005) went off-line and left the chat");
    EXPECT_EQ(host.CallNative(host.AddScript("C", false), "icqmembercount"),
              0);  // only the bot is left
    SetOwnAccount("", "");
}

TEST_F(ScriptChat, MemberNativesReadTheMembersPublishedAtTheLastChange) {
    AMX* a = host.AddScript("A", false);
    const std::string strCyrillic = "\xCF\xB8\xF2\xF0";  // "Пётр"
    list.AddContact("100002", "Ann");
    list.AddContact("100003", strCyrillic.c_str());
    list.AddContact("100004", "Carol");
    for (const char* szUIN : {"100002", "100003", "100004"}) {
        list.SetChatByUIN(szUIN, true);
    }
    EXPECT_EQ(host.CallNative(a, "icqmembercount"), 0);  // nothing published yet
    list.UpdateContacts();
    EXPECT_EQ(host.CallNative(a, "icqmembercount"), 3);

    cell addrName = host.AllotArray(a, 8);
    cell addrUIN = host.AllotArray(a, 8);
    struct Row {
        cell nIndex;
        cell nSize;
        cell nResult;
        std::string strName;
        std::string strUIN;
    };
    // clang-format off
    const Row kRows[] = {
        {0, 8, 1, "Ann", "100002"},
        {1, 8, 1, strCyrillic, "100003"},
        {2, 4, 1, "Car", "100"},  // cut to size - 1 characters
        {3, 8, 0, "", ""},        // past the end: the arrays stay as they were
        {-1, 8, 0, "", ""},
    };
    // clang-format on
    for (const Row& row : kRows) {
        std::vector<cell> vParams = {4 * sizeof(cell), row.nIndex, addrName, addrUIN, row.nSize};
        EXPECT_EQ(host.CallNativeRaw(a, "icqgetmember", vParams), row.nResult) << row.nIndex;
        if (row.nResult) {
            EXPECT_EQ(host.StringAt(a, addrName), row.strName) << row.nIndex;
            EXPECT_EQ(host.StringAt(a, addrUIN), row.strUIN) << row.nIndex;
        }
    }
    EXPECT_EQ(host.CallNativeRaw(a, "icqgetmember", {0}), 0);  // no arguments at all
    EXPECT_EQ(host.CallNativeRaw(a, "icqgetmember", {4 * sizeof(cell), 1, addrName, addrUIN, 8}),
              1);
    EXPECT_EQ(host.CellsAt(a, addrName, 5),
              (std::vector<cell>{0xCF, 0xB8, 0xF2, 0xF0, 0}));  // zero-extended

    // A leave is seen at the next publication; until then the natives keep the old view.
    list.SetChatByUIN("100002", false);
    EXPECT_EQ(host.CallNative(a, "icqmembercount"), 3);
    list.UpdateContacts();
    EXPECT_EQ(host.CallNative(a, "icqmembercount"), 2);
    EXPECT_EQ(host.CallNativeRaw(a, "icqgetmember", {4 * sizeof(cell), 0, addrName, addrUIN, 8}),
              1);
    EXPECT_EQ(host.StringAt(a, addrName), strCyrillic);
}
