// Every stage of the set-up has a deadline: a server that misbehaves at any stage before the
// session is ready (silence, a trickle, a held frame, a cut frame, a login reply the bot cannot
// use) costs one console line naming the stage and a reconnect, never a bot that waits for ever.
#include <gtest/gtest.h>

#include <string>

#include "e2e/test_session_harness.h"

using session::BotConfig;
using session::BotUnderTest;
using vorbel::test::LocalServer;

namespace {

// Short deadlines so that the table runs in seconds; the login itself takes about one.
constexpr uint16_t kStageSeconds = 4;
constexpr uint16_t kReconnectSeconds = 1;
// Bound of the wait for the second session: the stage's deadline, the reconnect time and two
// logins, with a wide margin for a loaded machine (no time is asserted, only the outcome).
constexpr int kBackInSessionMs = 30000;

struct FaultRow {
    const char* szStage;  // the server's stage name
    const char* szHow;    // what it does there
    const char* szLine;   // the start of the bot's console line
};

const FaultRow kRows[] = {
    {"login-greeting", "silent", "Login server: no greeting within 4 s"},
    {"login-greeting", "trickle", "Login server: no greeting within 4 s"},
    {"login-greeting", "hold", "Login server: no greeting within 4 s"},
    {"login-reply", "silent", "Login reply: no complete reply within 4 s"},
    {"login-reply", "trickle", "Login reply: no complete reply within 4 s"},
    {"login-reply", "hold", "Login reply: no complete reply within 4 s"},
    {"login-reply", "cut-header", "Login reply: the connection ended before the set-up did"},
    {"login-reply", "cut-half", "Login reply: the connection ended before the set-up did"},
    {"login-reply", "cut-one", "Login reply: the connection ended before the set-up did"},
    {"login-reply", "empty", "Login reply: the reply is empty"},
    {"login-reply", "no-cookie", "Login reply: the reply has no cookie"},
    {"login-reply", "no-address", "Login reply: the reply has no BOS address"},
    {"login-reply", "short-error", "Login reply: an error code that is not one word"},
    {"login-reply", "tlv-past", "Login reply: a field runs past the end of the reply"},
    {"login-reply", "cookie-past", "Login reply: a field runs past the end of the reply"},
    {"login-reply", "snac-data", "Login reply: a field runs past the end of the reply"},
    {"login-reply", "snac-frame", "Login reply: a SNAC instead of the login reply"},
    {"bos-greeting", "silent", "BOS server: no greeting within 4 s"},
    {"bos-greeting", "hold", "BOS server: no greeting within 4 s"},
    {"families", "silent", "Sign-on: no list of services within 4 s"},
    {"families", "trickle", "Sign-on: no list of services within 4 s"},
    {"families", "cut-half", "Sign-on: the connection ended before the set-up did"},
    {"rates", "silent", "Rate information: no rate classes within 4 s"},
    {"rates", "hold", "Rate information: no rate classes within 4 s"},
    {"list", "silent", "Contact list: no server-side list within 4 s"},
    {"list", "hold", "Contact list: no server-side list within 4 s"},
};

class SetupDeadline : public ::testing::TestWithParam<FaultRow> {};

}  // namespace

TEST_P(SetupDeadline, AMisbehavingStageCostsOneLineAndAReconnect) {
    const FaultRow& row = GetParam();
    LocalServer server;
    server.AddAccount(session::kBotUin, session::kBotPassword, session::kBotNick);
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(server.Control(std::string("stage ") + row.szStage + " " + row.szHow), "ok");

    BotConfig config;
    config.nTimeSetup = kStageSeconds;
    config.nTimeReconnect = kReconnectSeconds;
    BotUnderTest bot(config, server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(bot.WaitConsole(row.szLine, kBackInSessionMs)) << bot.Console();
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", kBackInSessionMs)) << bot.Console();
    EXPECT_TRUE(server.WaitOnline(session::kBotUin, kBackInSessionMs));
    // One fault, one line: the stage is not reported twice.
    EXPECT_EQ(bot.CountConsole(row.szLine), 1u) << bot.Console();
}

INSTANTIATE_TEST_SUITE_P(EveryStage, SetupDeadline, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FaultRow>& row) {
                             std::string strName = std::string(row.param.szStage) + "_" +
                                                   row.param.szHow;
                             for (char& c : strName)
                                 if (c == '-') c = '_';
                             return strName;
                         });
