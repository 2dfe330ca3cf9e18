// The shape of the built vorbel.so: what the host can see of it and what it needs to load.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string RunCommand(const std::string& strCommand) {
    std::string strOut;
    FILE* lpPipe = popen((strCommand + " 2>&1").c_str(), "r");
    if (!lpPipe) {
        return strOut;
    }
    char szBuf[4096];
    size_t n;
    while ((n = fread(szBuf, 1, sizeof szBuf, lpPipe)) > 0) {
        strOut.append(szBuf, n);
    }
    pclose(lpPipe);
    return strOut;
}

}  // namespace

TEST(LibraryShape, ExportsExactlyTheSevenEntryPoints) {
    std::istringstream in(RunCommand(std::string("nm -D --defined-only ") + VORBEL_PLUGIN_PATH));
    std::set<std::string> setNames;
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream fields(strLine);
        std::string strAddr, strType, strName;
        fields >> strAddr >> strType >> strName;
        if (!strName.empty()) {
            setNames.insert(strName);
        }
    }
    EXPECT_EQ(setNames, (std::set<std::string>{"AmxLoad", "AmxUnload", "Load", "ProcessTick",
                                               "Supports", "Unload", "enter"}));
}

TEST(LibraryShape, LoadsWithoutTheToolchainsRuntime) {
    std::ifstream in(VORBEL_PLUGIN_PATH, std::ios::binary);
    char abHeader[20] = {};
    in.read(abHeader, sizeof abHeader);
    ASSERT_EQ(std::string(abHeader, 4), "\x7f"
                                        "ELF");
#if defined(__i386__)
    EXPECT_EQ(abHeader[4], 1) << "ELF class 32";
    EXPECT_EQ(static_cast<unsigned char>(abHeader[18]), 3u) << "machine Intel 80386";
#endif
    EXPECT_EQ(abHeader[16], 3) << "shared object";

    std::string strDynamic = RunCommand(std::string("readelf -d ") + VORBEL_PLUGIN_PATH);
    EXPECT_EQ(strDynamic.find("libstdc++"), std::string::npos) << strDynamic;
    EXPECT_EQ(strDynamic.find("libgcc_s"), std::string::npos) << strDynamic;
    EXPECT_EQ(strDynamic.find("TEXTREL"), std::string::npos) << strDynamic;
    EXPECT_NE(strDynamic.find("Library runpath: [$ORIGIN]"), std::string::npos) << strDynamic;
    // Nothing but the C library: no INI library, and no iconv (whose CP1251 module minimal
    // and 32-bit compatibility installs lack).
    EXPECT_EQ(strDynamic.find("libiniparser"), std::string::npos) << strDynamic;
    std::string strImports = RunCommand(std::string("nm -D --undefined-only ") +
                                        VORBEL_PLUGIN_PATH);
    EXPECT_EQ(strImports.find("iconv"), std::string::npos) << strImports;
}
