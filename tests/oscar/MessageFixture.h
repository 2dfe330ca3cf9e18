// The fixture of the incoming-message and server-side-list tests: the real engine, roster,
// command table, interpreter and settings in a temporary working directory; SNACs are built
// here as the server sends them and handed to the family handlers; what the bot does is read
// back from the outgoing queue, the console, the history and the hand-off to the scripts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "bot/FloodGuard.h"
#include "bot/Interpreter.h"
#include "oscar/DGManager.h"
#include "oscar/Incoming.h"
#include "oscar/SendMessage.h"
#include "oscar/Ssi.h"
#include "plugin/HandOff.h"
#include "runtime/ClientSocket.h"
#include "settings/Console.h"
#include "settings/Settings.h"
#include "support/EngineHooksForTests.h"
#include "support/PacketDecoder.h"

namespace vorbel {
namespace test {

// Big-endian bytes, as the server writes them.
class Bytes {
public:
    Bytes& B(unsigned v) {
        s.push_back(static_cast<char>(v & 0xFF));
        return *this;
    }
    Bytes& W(unsigned v) { return B(v >> 8).B(v); }
    Bytes& WLE(unsigned v) { return B(v).B(v >> 8); }
    Bytes& D(unsigned v) { return W(v >> 16).W(v & 0xFFFF); }
    Bytes& S(const std::string& t) {
        s += t;
        return *this;
    }
    Bytes& Tlv(unsigned type, const std::string& value) { return W(type).W(value.size()).S(value); }
    std::string s;
};

inline std::string Snac(unsigned family, unsigned subtype, unsigned requestId,
                        const std::string& body) {
    return Bytes().W(family).W(subtype).W(0).D(requestId).S(body).s;
}

inline std::string TextFragment(const std::string& text, unsigned charset = 0) {
    return Bytes().B(1).B(1).W(text.size() + 4).W(charset).W(0).S(text).s;
}

// 0x0004/0x0007 on channel 1 from a sender; each text is one fragment of one message block.
inline std::string Channel1(const std::string& from, const std::vector<std::string>& fragments,
                            bool fBotMark = false) {
    Bytes b;
    if (fBotMark)
        b.D(kBotCookieHigh).D(kBotCookieLow);
    else
        b.D(0x11223344).D(0x55667788);
    std::string block = Bytes().B(5).B(1).W(1).B(1).s;
    for (const std::string& f : fragments) block += f;
    b.W(1).B(from.size()).S(from).W(0).W(1).Tlv(0x0006, Bytes().D(0).s).Tlv(0x0002, block);
    return Snac(0x0004, 0x0007, 0, b.s);
}

inline std::string Channel4(const std::string& from, unsigned type, const std::string& text) {
    Bytes b;
    b.D(0x01010101).D(0x02020202).W(4).B(from.size()).S(from).W(0).W(1).Tlv(0x0006, Bytes().D(0).s);
    b.Tlv(0x0005, Bytes().D(0).B(type).B(0).WLE(text.size()).S(text).s);
    return Snac(0x0004, 0x0007, 0, b.s);
}

struct Sent {
    std::string strTo;
    std::string strText;
    bool fBotMark = false;
};

class MessageTest : public ::testing::Test {
protected:
    static constexpr const char* kOwnUIN = "100000";
    static constexpr const char* kOwnNick = "admin";
    static constexpr const char* kAdminPassword = "adm1n";

    void SetUp() override {
        fgFlood.Clear();  // each test's senders start with the whole flood allowance
        char szTemplate[] = "/tmp/vorbel-incoming-XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        strDir = szTemplate;
        char szOld[4096];
        ASSERT_NE(getcwd(szOld, sizeof szOld), nullptr);
        strOldDir = szOld;
        ASSERT_EQ(chdir(strDir.c_str()), 0);
        std::ofstream(kContactsFileName)
            << "[User]\nUIN=" << kOwnUIN << "\nName=" << kOwnNick << "\n\n[Accounts]\ncount=0\n";
        ResetSettings();
        fHist = false;
        fSysHist = false;
        std::strcpy(szAdminPassword, kAdminPassword);
        vorbel::test::InstallEngineHooksForTests();
        lpdgManager = new DGManager;
        fWellCome = false;
        lpclList = new ContactsList(true);
        lpctCommandsTable = new CmdTable;
        lpctCommandsTable->AddBuiltInCommands();
        SetOwnAccount(kOwnUIN, kOwnNick);
        lpclList->AddContact(kOwnUIN, kOwnNick);
        lpclList->SetAdminByUIN(kOwnUIN, true);
        lpclList->SetChatByUIN(kOwnUIN, true);
        NewRemoteList();
        hoICQMessages.Clear();
    }

    void TearDown() override {
        FreeRemoteList();
        delete lpctCommandsTable;
        lpctCommandsTable = nullptr;
        delete lpclList;
        lpclList = nullptr;
        delete lpdgManager;
        lpdgManager = nullptr;
        hoICQMessages.Clear();
        vorbel::test::ClearEngineHooks();
        ResetSettings();
        EXPECT_EQ(chdir(strOldDir.c_str()), 0);
        std::error_code ec;
        std::filesystem::remove_all(strDir, ec);
    }

    void Member(const char* szUIN, const char* szNick) {
        ASSERT_EQ(lpclList->AddContact(szUIN, szNick), kAddDone);
        ASSERT_TRUE(lpclList->SetChatByUIN(szUIN, true));
    }

    // Hands one SNAC to the handler of its family; the console lines it wrote are kept.
    void Receive(const std::string& strSnac) {
        std::vector<unsigned char> v(strSnac.begin(), strSnac.end());
        testing::internal::CaptureStderr();
        unsigned short wFamily = static_cast<unsigned short>(v[0] << 8 | v[1]);
        if (wFamily == 0x0004)
            HandleMessageSNAC(v.data(), static_cast<unsigned short>(v.size()), csMain.Socket);
        else
            HandleListSNAC(v.data(), static_cast<unsigned short>(v.size()), csMain.Socket);
        std::istringstream in(testing::internal::GetCapturedStderr());
        vConsole.clear();
        for (std::string strLine; std::getline(in, strLine);) vConsole.push_back(strLine);
    }

    // The ICBM sends queued since the last call, texts as received; the queue is emptied.
    std::vector<Sent> SentMessages() {
        std::vector<Sent> vSent;
        for (const QueuedPacket& packet : QueuedPackets(*lpdgManager)) {
            DecodedIcbm icbm;
            if (!DecodeIcbm(packet.vBytes, &icbm)) continue;
            vSent.push_back({icbm.recipient, vorbel::test::TextAsCp1251(icbm),
                             icbm.cookie == CookieBytes(kBotCookieHigh, kBotCookieLow)});
        }
        lpdgManager->EmptyQueue();
        return vSent;
    }

    // Every SNAC queued since the last call; the queue is emptied.
    std::vector<DecodedSnac> SentSnacs() {
        std::vector<DecodedSnac> vSnacs;
        for (const QueuedPacket& packet : QueuedPackets(*lpdgManager)) {
            DecodedFrame frame;
            DecodedSnac snac;
            if (DecodeFrame(packet.vBytes, &frame) && DecodeSnac(frame, &snac))
                vSnacs.push_back(snac);
        }
        lpdgManager->EmptyQueue();
        return vSnacs;
    }

    // The chat lines handed to the scripts (joins and leaves left out).
    std::vector<ICQMessage> HandedToScripts() {
        std::vector<ICQMessage> vAll, v;
        hoICQMessages.TakeAll(vAll);
        for (const ICQMessage& msg : vAll)
            if (msg.nKind == kEventMessage) v.push_back(msg);
        return v;
    }

    std::string History() {
        std::ifstream in(kHistoryFileName, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Hands nCount mutations of the seeds to the handlers (bytes changed, cut off, added):
    // whatever a server sends, nothing is read outside the SNAC and nothing crashes.
    void Mutations(const std::vector<std::string>& vSeeds, int nCount) {
        std::mt19937 rng(20261218);
        for (int i = 0; i < nCount; ++i) {
            std::string strSnac = vSeeds[rng() % vSeeds.size()];
            switch (rng() % 3) {
            case 0:
                for (int k = 0; k < 3; ++k)
                    strSnac[10 + rng() % (strSnac.size() - 10)] = static_cast<char>(rng());
                break;
            case 1: strSnac.resize(10 + rng() % (strSnac.size() - 9)); break;
            default:
                for (int k = rng() % 40; k > 0; --k) strSnac.push_back(static_cast<char>(rng()));
            }
            Receive(strSnac);
            lpdgManager->EmptyQueue();
        }
        hoICQMessages.Clear();
    }

    std::string strDir;
    std::string strOldDir;
    TClientSocket csMain;
    std::vector<std::string> vConsole;
};

}  // namespace test
}  // namespace vorbel
