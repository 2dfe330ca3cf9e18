// `vorbel host` and `vorbel --version`: the program loads the built plugin the way a game
// server does and shows what happens.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/TempDir.h"

namespace {

// Runs the vorbel program with standard input from the file (/dev/null by default); stdout
// and stderr together.
std::string RunVorbel(const std::string& strArgs, int* lpStatus,
                      const std::string& strInput = "/dev/null") {
    std::string strCommand = std::string("'") + VORBEL_TOOL_PATH + "' " + strArgs + " <'" +
                             strInput + "' 2>&1";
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
    for (const char* szPart :
         {"host: Supports() = 0x30200", "host: log:   vorbel plugin v1.0 by Orlin loaded",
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

// A line typed in UTF-8 reaches the script's native as CP1251; what CP1251 cannot write
// becomes "?" and is counted.
TEST(HostCommand, TypedUtf8ReachesTheNativeAsCp1251) {
    TempDir dir;
    dir.WriteFile("input.txt",
                  "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE6\x97\xA5\xE6\x9C\xAC\n");
    int nStatus = -1;
    std::string strOut = RunVorbel(std::string("host --seconds 1 --plugin '") + VORBEL_PLUGIN_PATH +
                                       "' '" + dir.Path() + "'",
                                   &nStatus, dir.File("input.txt"));
    EXPECT_EQ(nStatus, 0) << strOut;
    EXPECT_NE(strOut.find("host: 2 typed characters without a CP1251 form became \"?\""),
              std::string::npos)
        << strOut;
    // Shown again in UTF-8 from the CP1251 the native got.
    EXPECT_NE(
        strOut.find("icqsendmessage(\"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ??\")"),
        std::string::npos)
        << strOut;
}
