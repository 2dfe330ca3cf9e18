// The layer check (scripts/check-layers.sh) on small trees: an include that goes up a layer,
// or out of the local server, fails and is named with its file, line and both layers; the
// includes the order allows pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>

#include "support/TempDir.h"

namespace {

// Runs the layer script on throwaway trees of one file each and compares its exit status and
// report with a table. CheckTree builds the tree, runs the script and returns both results; the
// test goes through kCases and expects either silence with status 0 or status 1 with the exact
// report text. The included files are never created, so the cases rest on the include lines and
// paths alone.
struct CheckResult {
    int nStatus = -1;
    std::string strOut;
};

// Runs the check on a tree holding one file with the given text.
CheckResult CheckTree(const std::string& strFile, const std::string& strText) {
    TempDir dir;
    // Creates every parent directory from the top down, since mkdir makes one level at a time: for
    // tools/devserver/Login.cpp first tools, then tools/devserver.
    for (std::size_t n = strFile.find('/'); n != std::string::npos; n = strFile.find('/', n + 1)) {
        mkdir((dir.Path() + "/" + strFile.substr(0, n)).c_str(), 0700);
    }
    dir.WriteFile(strFile, strText);
    std::string strCommand = std::string("bash '") + VORBEL_SOURCE_DIR +
                             "/scripts/check-layers.sh' '" + dir.Path() + "' 2>&1";
    CheckResult result;
    FILE* f = popen(strCommand.c_str(), "r");
    // The status stays -1 here, and also when a signal ends the shell, so neither kind of case can
    // pass by accident.
    if (!f) return result;
    char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        result.strOut.append(buf, n);
    }
    int nStatus = pclose(f);
    result.nStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    return result;
}

struct IncludeCase {
    const char* lpszFile;
    const char* lpszText;
    const char* lpszReport;  // nullptr: allowed
};

const IncludeCase kCases[] = {
    {"runtime/Timer.cpp", "#include \"runtime/Sinhro.h\"\n", nullptr},
    {"settings/Settings.cpp", "#include <vector>\n#include \"runtime/IniFile.h\"\n", nullptr},
    {"bot/Contacts.cpp", "#include \"oscar/Ssi.h\"\n#include \"settings/Console.h\"\n", nullptr},
    {"plugin/Worker.cpp", "#include \"session/Interface.h\"\n", nullptr},
    {"tools/HostCmd.cpp", "#include \"plugin/Worker.h\"\n", nullptr},
    {"tools/devserver/Login.cpp",
     "#include \"runtime/Md5.h\"\n#include \"tools/devserver/Codec.h\"\n", nullptr},
    {"tests/oscar/test_flap.cpp", "#include \"plugin/IcqPlug.h\"\n", nullptr},
    {"bench/bench_tick.cpp", "#include \"tools/HostStandIn.h\"\n", nullptr},
    {"oscar/Flap.cpp", "// #include \"bot/Contacts.h\" is what a hook replaces\n", nullptr},
    {"runtime/ClientSocket.cpp", "#include <cstdio>\n\n#include \"settings/Console.h\"\n",
     "runtime/ClientSocket.cpp:3: layer runtime includes settings/Console.h of layer settings"},
    {"oscar/Incoming.cpp", "  #  include \"bot/Interpreter.h\"\n",
     "oscar/Incoming.cpp:1: layer oscar includes bot/Interpreter.h of layer bot"},
    {"bot/Interpreter.h", "#include \"plugin/HandOff.h\"\n",
     "bot/Interpreter.h:1: layer bot includes plugin/HandOff.h of layer plugin"},
    {"session/Stages.cpp", "#include \"plugin/Worker.h\"\n",
     "session/Stages.cpp:1: layer session includes plugin/Worker.h of layer plugin"},
    {"plugin/Worker.cpp", "#include \"tools/DemoUser.h\"\n",
     "plugin/Worker.cpp:1: layer plugin includes tools/DemoUser.h of layer tools"},
    {"plugin/IcqPlug.cpp", "#include \"tests/support/TempDir.h\"\n",
     "plugin/IcqPlug.cpp:1: layer plugin includes tests/support/TempDir.h of layer tests"},
    {"tools/devserver/Bos.cpp", "#include \"oscar/Flap.h\"\n",
     "tools/devserver/Bos.cpp:1: the local server includes oscar/Flap.h"},
    {"tools/devserver/Codec.cpp", "#include \"runtime/String.h\"\n",
     "tools/devserver/Codec.cpp:1: the local server includes runtime/String.h"},
};

TEST(LayerCheckScript, NamesEveryIncludeThatGoesUp) {
    for (const IncludeCase& c : kCases) {
        SCOPED_TRACE(std::string(c.lpszFile) + ": " + c.lpszText);
        CheckResult result = CheckTree(c.lpszFile, c.lpszText);
        if (c.lpszReport == nullptr) {
            EXPECT_EQ(result.nStatus, 0) << result.strOut;
            // An allowed tree must produce no output at all; since the command merges both
            // streams, a stray shell warning fails the case too.
            EXPECT_EQ(result.strOut, "");
        } else {
            // Exactly 1 is required, so a script that bash cannot find, which ends with 127, is
            // not mistaken for a reported include.
            EXPECT_EQ(result.nStatus, 1) << result.strOut;
            EXPECT_NE(result.strOut.find(c.lpszReport), std::string::npos) << result.strOut;
        }
    }
}

}  // namespace
