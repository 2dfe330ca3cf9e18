// The chat bot on its own: a roster, the built-in command table, default settings and the
// real message sending into the real outgoing queue, in a temporary working directory.
// Replies are read back as the ICBM packets that would leave (mode 1) and as the console
// lines (mode 3).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/ClientSocket.h"

struct SentMessage {
    std::string strTo;
    std::string strText;
    bool fBotMark = false;
    bool fChatLine = false;  // queued as a relayed chat line (joinable)
    unsigned int dwRequestId = 0;
};

class ChatBot : public ::testing::Test {
protected:
    static constexpr const char* kOwnUIN = "100000";
    static constexpr const char* kOwnNick = "admin";
    static constexpr const char* kAdminPassword = "adm1n";
    static constexpr const char* kModerPassword = "m0der";

    void SetUp() override;
    void TearDown() override;

    // Roster set-up.
    void Contact(const char* szUIN, const char* szNick);
    void Member(const char* szUIN, const char* szNick);
    void Admin(const char* szUIN, const char* szNick, bool fMember = false);
    void Moder(const char* szUIN, const char* szNick, bool fMember = false);
    void Banned(const char* szUIN, const char* szNick);

    // A message from an ICQ user (mode 1) and a console line (mode 3).
    bool Icq(const char* szUIN, const std::string& strText);
    bool Console(const std::string& strText);

    // The messages queued since the last call, in queue order; the queue is emptied.
    std::vector<SentMessage> Sent();
    // Exactly the texts sent to one recipient since the last call (others are dropped).
    std::vector<std::string> SentTo(const char* szUIN);
    // The console lines written by the last Console() call.
    const std::vector<std::string>& ConsoleLines() const { return vConsole; }

    std::string strDir;
    std::string strOldDir;
    TClientSocket csMain;
    std::vector<std::string> vConsole;
};

// Reads a whole file of the working directory ("" when missing).
std::string ReadWorkFile(const char* szName);
void WriteWorkFile(const char* szName, const std::string& strBytes);
