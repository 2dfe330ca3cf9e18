// The smoke test of a release: the plugin, the program and the example script as the archive
// ships them (VORBEL_ARCHIVE_DIR names the unpacked archive; without it, the build tree's),
// in a working directory made by `vorbel init`, logged in to the local server, with one ICQ
// user whose chat line reaches the example's OnICQMessage and whose "!ping" it answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/LocalServer.h"
#include "support/ScriptedUser.h"
#include "support/TempDir.h"
#include "tools/host/HostStandIn.h"

namespace {

using vorbel::test::LocalServer;
using vorbel::test::ScriptedUser;

constexpr int kWaitMs = 20000;
const char kBotUin[] = "100001";
const char kUserUin[] = "100002";

struct Release {
    std::string strPlugin;
    std::string strTool;
    std::string strExample;
    bool fArchive = false;
};

Release FindRelease() {
    Release release;
    const char* szDir = std::getenv("VORBEL_ARCHIVE_DIR");
    if (szDir && *szDir) {
        std::string strDir = szDir;
        release = {strDir + "/vorbel.so", strDir + "/vorbel",
                   strDir + "/examples/vorbel_example.pwn", true};
    } else {
        release = {VORBEL_PLUGIN_PATH, VORBEL_TOOL_PATH,
                   std::string(VORBEL_SOURCE_DIR) + "/examples/vorbel_example.pwn", false};
    }
    return release;
}

std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The publics the example script defines, and the natives its main() calls: the stand-in
// runs no Pawn code, so it takes the script's shape from its source.
struct ExampleShape {
    std::set<std::string> publics;
    std::set<std::string> mainNatives;
};

ExampleShape ReadExample(const std::string& strSource) {
    ExampleShape shape;
    std::regex publicDecl(R"((?:^|\n)public\s+(\w+)\s*\()");
    for (std::sregex_iterator it(strSource.begin(), strSource.end(), publicDecl), end; it != end;
         ++it) {
        shape.publics.insert((*it)[1]);
    }
    std::smatch mainBody;
    if (std::regex_search(strSource, mainBody, std::regex(R"(\nmain\(\)\s*\{([^}]*)\})"))) {
        std::string strBody = mainBody[1];
        std::regex call(R"(\b(icq\w+)\s*\()");
        for (std::sregex_iterator it(strBody.begin(), strBody.end(), call), end; it != end; ++it) {
            shape.mainNatives.insert((*it)[1]);
        }
    }
    return shape;
}

TEST(ReleaseSmoke, ExampleScriptGetsAChatLineAndAnswersThroughTheNatives) {
    Release release = FindRelease();
    SCOPED_TRACE(release.fArchive ? "archive" : "build tree");
    ExampleShape example = ReadExample(ReadAll(release.strExample));
    ASSERT_TRUE(example.publics.count("OnICQMessage")) << release.strExample;
    ASSERT_TRUE(example.mainNatives.count("icqconnect")) << "the example's main() starts the bot";

    LocalServer server;
    server.AddAccount(kBotUin, "botpass", "Bot");
    server.AddAccount(kUserUin, "annpass", "Ann");
    ASSERT_TRUE(server.Start());

    // The working directory as an operator makes it: vorbel init, then the account.
    TempDir work(true);
    std::string strInit = "'" + release.strTool + "' init '" + work.Path() + "' >/dev/null";
    ASSERT_EQ(std::system(strInit.c_str()), 0) << strInit;
    ASSERT_TRUE(work.Exists("options.dat"));
    std::string strIni = work.ReadFile("AccList.ini");
    ASSERT_NE(strIni.find("[Accounts]"), std::string::npos);
    work.WriteFile("AccList.ini", std::string("[User]\nUIN=") + kBotUin +
                                      "\nName=Bot\nPass=botpass\nHost=" + server.LoginAddress() +
                                      "\n\n[Accounts]\ncount=0\n");

    StderrCapture console;
    HostStandIn host;
    ASSERT_TRUE(host.LoadPlugin(release.strPlugin)) << host.Error();
    AMX* script = host.AddScript("vorbel_example", true);
    ASSERT_EQ(host.RegisteredNatives(script).size(), 7u);
    // The example's OnICQMessage answers "!ping" with icqsendtoname(name, "pong").
    host.AddPublic(script, "OnICQMessage", [&](const std::vector<std::string>& args) {
        if (args.size() == 2 && args[1] == "!ping") {
            host.CallNative(script, "icqsendtoname", {args[0], "pong"});
        }
    });
    for (const std::string& strNative : example.mainNatives) {
        bool fFound = false;
        host.CallNative(script, strNative, {}, &fFound);
        ASSERT_TRUE(fFound) << strNative;
    }
    ASSERT_TRUE(server.WaitOnline(kBotUin, kWaitMs)) << console.Text();

    ScriptedUser ann(kUserUin, "annpass");
    ASSERT_TRUE(ann.Login(server));
    // The bot answers only once its session is set up; retry the entry until it does.
    bool fEntered = false;
    for (int i = 0; i < 10 && !fEntered; ++i) {
        ann.SendText(kBotUin, "/in Ann");
        fEntered = ann.WaitMessage("entered the chat as: Ann", 3000, kBotUin).has_value();
    }
    ASSERT_TRUE(fEntered) << console.Text();

    ann.SendText(kBotUin, "hello from the chat");
    ASSERT_TRUE(host.TickUntil(
        [&] {
            for (const ReceivedMessage& m : host.Received()) {
                if (m.strText == "hello from the chat") {
                    return true;
                }
            }
            return false;
        },
        kWaitMs))
        << console.Text();
    std::vector<ReceivedMessage> received = host.Received();
    EXPECT_EQ(received.front(), (ReceivedMessage{"vorbel_example", "Ann", "hello from the chat"}));

    ann.SendText(kBotUin, "!ping");
    bool fPong = false;
    host.TickUntil(
        [&] {
            fPong = fPong || ann.WaitMessage("^pong$", 10, kBotUin).has_value();
            return fPong;
        },
        kWaitMs);
    EXPECT_TRUE(fPong) << console.Text();
    host.Unload();
}

}  // namespace
