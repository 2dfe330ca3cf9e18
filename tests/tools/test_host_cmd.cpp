// `vorbel host` and `vorbel --version`: the program loads the built plugin the way a game
// server does and shows what happens.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/TempDir.h"

namespace {

// Runs the vorbel program with standard input from /dev/null; stdout and stderr together.
std::string RunVorbel(const std::string& strArgs, int* lpStatus) {
    std::string strCommand = std::string("'") + VORBEL_TOOL_PATH + "' " + strArgs + " </dev/null 2>&1";
    std::string strOut;
    FILE* f = popen(strCommand.c_str(), "r");
    if (!f) {
        return strOut;
    }
    char szBuf[4096];
    size_t n;
    while ((n = fread(szBuf, 1, sizeof szBuf, f)) > 0) {
        strOut.append(szBuf, n);
    }
    int nStatus = pclose(f);
    *lpStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    return strOut;
}

}  // namespace

TEST(HostCommand, VersionIsTheBuildsVersion) {
    int nStatus = -1;
    EXPECT_EQ(RunVorbel("--version", &nStatus), std::string("vorbel ") + VORBEL_VERSION + "\n");
    EXPECT_EQ(nStatus, 0);
}

TEST(HostCommand, ShowsTheBannerTheNativesAndTheWorkerStarting) {
    TempDir dir;
    int nStatus = -1;
    std::string strOut = RunVorbel(std::string("host --seconds 1 --plugin '") + VORBEL_PLUGIN_PATH +
                                       "' '" + dir.Path() + "'",
                                   &nStatus);
    EXPECT_EQ(nStatus, 0) << strOut;
    for (const char* szPart : {"host: Supports() = 0x30200", "host: log:   vorbel plugin v1.0 by Orlin loaded",
                               "natives registered (count -1): icqconnect icqdisconnect icqsendmessage "
                               "icqsendtoname icqsendonuin",
                               "icqconnect() = 1", "Chat starting...",
                               "host: log:   vorbel v1.0 by Orlin plugin unloaded", "host: plugin unloaded"}) {
        EXPECT_NE(strOut.find(szPart), std::string::npos) << szPart << "\n" << strOut;
    }
    EXPECT_TRUE(dir.Exists("ChatHist.txt"));
}

TEST(HostCommand, BadArgumentsAreRefusedClearly) {
    int nStatus = -1;
    std::string strOut = RunVorbel("host --seconds soon", &nStatus);
    EXPECT_EQ(nStatus, 2);
    EXPECT_NE(strOut.find("--seconds needs a whole number"), std::string::npos) << strOut;
    strOut = RunVorbel("host --plugin /nonexistent/vorbel.so --seconds 0", &nStatus);
    EXPECT_EQ(nStatus, 1);
    EXPECT_NE(strOut.find("dlopen"), std::string::npos) << strOut;
}
