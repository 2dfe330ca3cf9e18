// The broadcast and the replies: who receives a chat line, what OutFuncResult does in each
// mode, and natives broadcasting on one thread while the interpreter runs on another.
#include <map>
#include <sstream>
#include <thread>

#include "bot/Broadcast.h"
#include "bot/ChatBotFixture.h"
#include "bot/Contacts.h"
#include "bot/Interpreter.h"
#include "settings/Settings.h"

namespace {

using Broadcast = ChatBot;
using Texts = std::vector<std::string>;

TEST_F(Broadcast, ALineReachesEveryOtherMemberButTheOwnAccount) {
    Member("200", "Ann");
    Member("300", "Bea");
    Contact("400", "Out");
    SendMessageToAll(const_cast<char*>("200"), String("hi all"), csMain.Socket);
    std::vector<SentMessage> vSent = Sent();
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_EQ(vSent[0].strTo, "300");
    EXPECT_EQ(vSent[0].strText, "hi all");
    EXPECT_TRUE(vSent[0].fBotMark);
    EXPECT_TRUE(vSent[0].fChatLine);

    SendMessageToAll(const_cast<char*>("a script line"));
    vSent = Sent();
    ASSERT_EQ(vSent.size(), 2u);
    EXPECT_EQ(vSent[0].strTo, "200");
    EXPECT_EQ(vSent[1].strTo, "300");
    EXPECT_EQ(vSent[1].strText, "a script line");
}

TEST_F(Broadcast, NonMembersSendNothingAndBannedMembersReceiveNothing) {
    Member("200", "Ann");
    Member("300", "Bea");
    SendMessageToAll(const_cast<char*>("400"), String("stranger"), csMain.Socket);
    Contact("500", "Out");
    SendMessageToAll(const_cast<char*>("500"), String("outsider"), csMain.Socket);
    EXPECT_TRUE(Sent().empty());

    lpclList->SetBanByUIN("300", true);
    SendMessageToAll(const_cast<char*>("200"), String("hi"), csMain.Socket);
    EXPECT_TRUE(Sent().empty());

    // The own account outside the chat: script texts go nowhere.
    lpclList->SetChatByUIN(kOwnUIN, false);
    SendMessageToAll(const_cast<char*>("script"));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(Broadcast, AnEmptyScriptTextGoesToEveryMember) {
    Member("200", "Ann");
    Member("300", "Bea");
    SendMessageToAll(const_cast<char*>(""));
    std::vector<SentMessage> vSent = Sent();
    ASSERT_EQ(vSent.size(), 2u);
    EXPECT_EQ(vSent[0].strText, "");
    EXPECT_EQ(vSent[1].strText, "");
}

TEST_F(Broadcast, RepliesByModeAndRecipient) {
    testing::internal::CaptureStderr();
    OutFuncResult(const_cast<char*>(""), const_cast<char*>("200"), String("Chat-bot is on."),
                  csMain.Socket, true, true, kModeConsole);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Chat-bot is on.\n");
    EXPECT_TRUE(Sent().empty());

    OutFuncResult(const_cast<char*>(""), const_cast<char*>(""), String("nobody"), csMain.Socket,
                  true, true, kModeICQ);
    OutFuncResult(const_cast<char*>(""), const_cast<char*>("200"), String("other mode"),
                  csMain.Socket, true, true, 2);
    EXPECT_TRUE(Sent().empty());

    OutFuncResult(const_cast<char*>(""), const_cast<char*>("200"), const_cast<char*>("plain"),
                  csMain.Socket, true, false, kModeICQ);
    std::vector<SentMessage> vSent = Sent();
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_EQ(vSent[0].strTo, "200");
    EXPECT_EQ(vSent[0].strText, "plain");
    EXPECT_FALSE(vSent[0].fBotMark);
    EXPECT_FALSE(vSent[0].fChatLine);
}

// The host's main thread broadcasts script texts while the packet thread runs commands and
// the console thread types chat lines: every line reaches every member exactly once, and
// each sender's lines keep their order.
TEST_F(Broadcast, ConcurrentNativesAndInterpreterLoseNothing) {
    Member("200", "Ann");
    Member("300", "Bea");
    fShowTime = false;
    fShowNick = false;
    constexpr int kLines = 300;

    std::thread host([] {
        for (int i = 0; i < kLines; ++i)
            SendMessageToAll(const_cast<char*>(("s" + std::to_string(i)).c_str()));
    });
    std::thread packets([this] {
        for (int i = 0; i < kLines; ++i)
            BotFuncs(const_cast<char*>("200"), String("/chat"), csMain.Socket, kModeICQ);
    });
    testing::internal::CaptureStderr();
    std::thread console([this] {
        for (int i = 0; i < kLines; ++i)
            BotFuncs(const_cast<char*>(kOwnUIN), String(("c" + std::to_string(i)).c_str()),
                     csMain.Socket, kModeConsole);
    });
    host.join();
    packets.join();
    console.join();
    // Every console line was shown once (the scripts, which take nothing here, may report
    // their hand-off queue as full).
    std::istringstream shown(testing::internal::GetCapturedStderr());
    int nShown = 0;
    for (std::string strLine; std::getline(shown, strLine);) nShown += strLine[0] == 'c';
    EXPECT_EQ(nShown, kLines);

    // Relayed lines for one member may have been joined into one packet: split them again.
    std::map<std::string, Texts> mapLines;
    int nChatReplies = 0;
    for (const SentMessage& message : Sent()) {
        if (!message.fChatLine) {
            EXPECT_EQ(message.strTo, "200");
            EXPECT_EQ(message.strText, "***online***\r\nadmin\r\nAnn\r\nBea");
            ++nChatReplies;
            continue;
        }
        std::string strText = message.strText;
        std::size_t nStart = 0;
        while (true) {
            std::size_t nEnd = strText.find("\r\n", nStart);
            mapLines[message.strTo].push_back(strText.substr(nStart, nEnd - nStart));
            if (nEnd == std::string::npos) break;
            nStart = nEnd + 2;
        }
    }
    EXPECT_EQ(nChatReplies, kLines);
    for (const char* szMember : {"200", "300"}) {
        SCOPED_TRACE(szMember);
        const Texts& vLines = mapLines[szMember];
        ASSERT_EQ(vLines.size(), 2u * kLines);
        int nNextScript = 0, nNextConsole = 0;
        for (const std::string& strLine : vLines) {
            int nNumber = std::stoi(strLine.substr(1));
            if (strLine[0] == 's')
                EXPECT_EQ(nNumber, nNextScript++);
            else
                EXPECT_EQ(nNumber, nNextConsole++);
        }
    }
}

}  // namespace
