// Every seed and regression input of the fuzz targets replayed through the targets' own code
// in this build (the 32-bit product and the native build, with GCC), so that an input found
// by the fuzzers on the native clang build keeps being checked where the product runs.
// VORBEL_REPLAY_CORPUS=DIR replays DIR/TARGET/* too (e.g. a fuzzing run's grown corpus).
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// The targets' entry points under names of their own (each file defines the same one).
#define LLVMFuzzerTestOneInput ReplayBotFuncs
#include "fuzz/fuzz_botfuncs.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput ReplayFiles
#include "fuzz/fuzz_files.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput ReplayFlap
#include "fuzz/fuzz_flap.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput ReplayIniFile
#include "fuzz/fuzz_inifile.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput ReplayList
#include "fuzz/fuzz_list.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput ReplaySignOn
#include "fuzz/fuzz_signon.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput ReplaySnac
#include "fuzz/fuzz_snac.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput ReplayText
#include "fuzz/fuzz_text.cpp"
#undef LLVMFuzzerTestOneInput
#include "fuzz/FuzzWorld.cpp"
#include "support/TempDir.h"

namespace {

// The targets work in a directory of their own under TMPDIR: here one directory for the
// whole program, removed at its end.
class ReplayDirectory : public ::testing::Environment {
public:
    void SetUp() override {
        lpDir = std::make_unique<TempDir>();
        setenv("TMPDIR", lpDir->Path().c_str(), 1);
    }
    void TearDown() override {
        if (chdir("/") != 0) std::perror("replay: chdir");
        lpDir.reset();
    }

private:
    std::unique_ptr<TempDir> lpDir;
};

::testing::Environment* const lpReplayDirectory = ::testing::AddGlobalTestEnvironment(
    new ReplayDirectory);

struct Target {
    const char* szName;
    int (*lpRun)(const uint8_t*, size_t);
};

// The name in test listings instead of the structure's bytes.
void PrintTo(const Target& target, std::ostream* lpOut) { *lpOut << target.szName; }

const Target kTargets[] = {{"fuzz_botfuncs", ReplayBotFuncs}, {"fuzz_files", ReplayFiles},
                           {"fuzz_flap", ReplayFlap},         {"fuzz_inifile", ReplayIniFile},
                           {"fuzz_list", ReplayList},         {"fuzz_signon", ReplaySignOn},
                           {"fuzz_snac", ReplaySnac},         {"fuzz_text", ReplayText}};

std::vector<std::string> Inputs(const std::string& strDir) {
    std::vector<std::string> vFiles;
    if (DIR* lpDir = opendir(strDir.c_str())) {
        while (dirent* lpEntry = readdir(lpDir))
            if (lpEntry->d_name[0] != '.') vFiles.push_back(strDir + "/" + lpEntry->d_name);
        closedir(lpDir);
    }
    return vFiles;
}

class Replay : public ::testing::TestWithParam<Target> {};

// A failure shows as a crash of this program (or a sanitizer report in the sanitizer
// builds); the count makes sure the inputs were found at all.
TEST_P(Replay, EverySeedAndRegressionInputRuns) {
    std::size_t nRun = 0;
    std::vector<std::string> vDirs;
    for (const char* szKind : {"corpus", "regressions"})
        vDirs.push_back(std::string(VORBEL_SOURCE_DIR) + "/fuzz/" + szKind);
    if (const char* szExtra = std::getenv("VORBEL_REPLAY_CORPUS")) vDirs.push_back(szExtra);
    for (const std::string& strDir : vDirs) {
        for (const std::string& strFile : Inputs(strDir + "/" + GetParam().szName)) {
            std::ifstream in(strFile, std::ios::binary);
            std::vector<uint8_t> vBytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
            SCOPED_TRACE(strFile);
            EXPECT_EQ(GetParam().lpRun(vBytes.data(), vBytes.size()), 0);
            ++nRun;
        }
    }
    EXPECT_GT(nRun, 0u) << "no seeds for " << GetParam().szName;
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& row) {
                             return std::string(row.param.szName);
                         });

}  // namespace
