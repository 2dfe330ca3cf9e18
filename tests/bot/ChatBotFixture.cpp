// The chat bot fixture: builds the bot's objects in a temporary directory and reads the
// queued ICBM packets back through the packet decoder.
#include "bot/ChatBotFixture.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "bot/Interpreter.h"
#include "bot/LoginGuard.h"
#include "oscar/DGManager.h"
#include "oscar/SendMessage.h"
#include "plugin/HandOff.h"
#include "session/Interface.h"
#include "settings/Settings.h"
#include "support/EngineHooksForTests.h"
#include "support/PacketDecoder.h"

// Runs the bot inside the test process: SetUp moves into a fresh temporary directory, builds the
// global objects and enters the own account, and TearDown takes this apart again. Input goes to
// BotFuncs as an ICQ message or a console line; the replies are then taken from the queue of
// lpdgManager or from captured standard error. Roster, command table, queue and settings are
// process-wide, so what one test changes has to be undone before the next one starts.
void ChatBot::SetUp() {
    char szTemplate[] = "/tmp/vorbel-bot-XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    strDir = szTemplate;
    char szOld[4096];
    ASSERT_NE(getcwd(szOld, sizeof szOld), nullptr);
    strOldDir = szOld;
    ASSERT_EQ(chdir(strDir.c_str()), 0);

    WriteWorkFile(kContactsFileName, std::string("[User]\nUIN=") + kOwnUIN + "\nName=" + kOwnNick +
                                         "\n\n[Accounts]\ncount=0\n");
    ResetSettings();
    // These values are set after ResetSettings, so they hold whatever defaults it puts in place.
    fHist = false;
    fSysHist = false;
    std::strcpy(szAdminPassword, kAdminPassword);
    std::strcpy(szModerPassword, kModerPassword);

    vorbel::test::InstallEngineHooksForTests();
    lpdgManager = new DGManager;
    fWellCome = false;
    lpclList = new ContactsList(true);
    lpctCommandsTable = new CmdTable;
    lpctCommandsTable->AddBuiltInCommands();
    ProgramUI.MasterData.UIN = kOwnUIN;
    ProgramUI.MasterData.Nick = kOwnNick;
    lpclList->AddContact(kOwnUIN, kOwnNick);
    lpclList->SetAdminByUIN(kOwnUIN, true);
    lpclList->SetChatByUIN(kOwnUIN, true);
    // Unlike the pointers above, these two objects are not created anew, so entries of an earlier
    // test would live on without the Clear calls.
    lgStrangers.Clear();
    hoICQMessages.Clear();
}

// Runs even when a failed assertion ended SetUp early. Table, roster and queue are deleted in the
// reverse order of their creation.
void ChatBot::TearDown() {
    delete lpctCommandsTable;
    lpctCommandsTable = nullptr;
    delete lpclList;
    lpclList = nullptr;
    delete lpdgManager;
    lpdgManager = nullptr;
    lgStrangers.Clear();
    hoICQMessages.Clear();
    vorbel::test::ClearEngineHooks();
    ResetSettings();
    ProgramUI.MasterData = TMasterData();
    // strOldDir is still empty when SetUp stopped before getcwd. The process has to leave the
    // temporary directory before it is removed below.
    if (!strOldDir.empty()) {
        EXPECT_EQ(chdir(strOldDir.c_str()), 0);
    }
    std::error_code ec;
    if (!strDir.empty()) std::filesystem::remove_all(strDir, ec);
}

// A failed assertion ends only this helper, not the calling test. Some tests add the same UIN and
// nickname repeatedly, so AddContact has to answer kAddDone for that too.
void ChatBot::Contact(const char* szUIN, const char* szNick) {
    ASSERT_EQ(lpclList->AddContact(szUIN, szNick), kAddDone);
}

void ChatBot::Member(const char* szUIN, const char* szNick) {
    Contact(szUIN, szNick);
    ASSERT_TRUE(lpclList->SetChatByUIN(szUIN, true));
}

// Without fMember the contact gets the rights but is not put into the chat here.
void ChatBot::Admin(const char* szUIN, const char* szNick, bool fMember) {
    Contact(szUIN, szNick);
    lpclList->SetAdminByUIN(szUIN, true);
    if (fMember) lpclList->SetChatByUIN(szUIN, true);
}

void ChatBot::Moder(const char* szUIN, const char* szNick, bool fMember) {
    Contact(szUIN, szNick);
    lpclList->SetModerByUIN(szUIN, true);
    if (fMember) lpclList->SetChatByUIN(szUIN, true);
}

void ChatBot::Banned(const char* szUIN, const char* szNick) {
    Contact(szUIN, szNick);
    lpclList->SetBanByUIN(szUIN, true);
}

bool ChatBot::Icq(const char* szUIN, const std::string& strText) {
    return BotFuncs(const_cast<char*>(szUIN), String(strText.c_str()), csMain.Socket, kModeICQ);
}

bool ChatBot::Console(const std::string& strText) {
    // The capture redirects the file descriptor itself, so lines that OutToConsole sends with
    // write() are caught too.
    testing::internal::CaptureStderr();
    bool fResult = BotFuncs(const_cast<char*>(kOwnUIN), String(strText.c_str()), csMain.Socket,
                            kModeConsole);
    std::string strOut = testing::internal::GetCapturedStderr();
    vConsole.clear();
    std::istringstream in(strOut);
    std::string strLine;
    while (std::getline(in, strLine)) vConsole.push_back(strLine);
    return fResult;
}

std::vector<SentMessage> ChatBot::Sent() {
    std::vector<SentMessage> vSent;
    for (const QueuedPacket& packet : vorbel::test::QueuedPackets(*lpdgManager)) {
        vorbel::test::DecodedIcbm icbm;
        std::string strError;
        // A packet that does not decode fails the test but still yields an entry, so counts and
        // positions keep matching the queue.
        EXPECT_TRUE(vorbel::test::DecodeIcbm(packet.vBytes, &icbm, &strError)) << strError;
        SentMessage message;
        message.strTo = icbm.recipient;
        message.strText = vorbel::test::TextAsCp1251(icbm);
        message.fBotMark = icbm.cookie == vorbel::test::CookieBytes(kBotCookieHigh, kBotCookieLow);
        message.fChatLine = packet.fChatMessage;
        message.dwRequestId = icbm.snac.requestId;
        vSent.push_back(message);
    }
    lpdgManager->EmptyQueue();
    return vSent;
}

// Asking for a second recipient afterwards finds nothing, because the first call emptied the
// queue; use Sent() to check several.
std::vector<std::string> ChatBot::SentTo(const char* szUIN) {
    std::vector<std::string> vTexts;
    for (const SentMessage& message : Sent())
        if (message.strTo == szUIN) vTexts.push_back(message.strText);
    return vTexts;
}

std::string ReadWorkFile(const char* szName) {
    // A missing file yields no bytes, so the result can not be told from that of an empty file.
    std::ifstream in(szName, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteWorkFile(const char* szName, const std::string& strBytes) {
    std::ofstream out(szName, std::ios::binary | std::ios::trunc);
    out << strBytes;
}
