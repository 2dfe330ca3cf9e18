// The shape of the built vorbel.so: what the host can see of it and what it needs to load.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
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

// Every symbol of the library's own table (nm -S): name to address and size.
struct Symbol {
    unsigned long long nAddress = 0;
    unsigned long long nSize = 0;
};
std::map<std::string, Symbol> ReadSymbols(const std::string& strPath) {
    std::map<std::string, Symbol> mapSymbols;
    std::istringstream in(RunCommand("nm -S --defined-only " + strPath));
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream fields(strLine);
        std::string strAddr, strSize, strType, strName;
        if (!(fields >> strAddr >> strSize >> strType >> strName)) continue;  // no size: not ours
        mapSymbols[strName] = {std::stoull(strAddr, nullptr, 16),
                               std::stoull(strSize, nullptr, 16)};
    }
    return mapSymbols;
}

}  // namespace

TEST(LibraryShape, NoSegmentIsBothWritableAndExecutable) {
    std::istringstream in(RunCommand(std::string("readelf -lW ") + VORBEL_PLUGIN_PATH));
    std::string strLine;
    int nLoads = 0;
    while (std::getline(in, strLine)) {
        std::istringstream fields(strLine);
        std::string strType;
        fields >> strType;
        if (strType != "LOAD" && strType != "GNU_STACK") continue;
        nLoads += strType == "LOAD";
        // The flags are the letters between the sizes and the alignment: R, W, E.
        std::string strFlags, strField;
        while (fields >> strField)
            if (strField.find_first_not_of("RWE") == std::string::npos) strFlags += strField;
        EXPECT_FALSE(strFlags.find('W') != std::string::npos &&
                     strFlags.find('E') != std::string::npos)
            << strLine;
    }
    EXPECT_GE(nLoads, 2);
}

// With nothing pending, the host's tick runs ProcessTick's code and the program counter's
// thunks (i386) and reads the hand-off queue's flag, after every sleep of the host: the code
// on one page and the queue on the page next to it.
TEST(LibraryShape, TheEmptyTickTouchesTwoAdjacentPages) {
    const std::map<std::string, Symbol> mapSymbols = ReadSymbols(VORBEL_PLUGIN_PATH);
    const unsigned long long nPage = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    auto firstPage = [&](const Symbol& s) { return s.nAddress / nPage; };
    auto lastPage = [&](const Symbol& s) { return (s.nAddress + s.nSize - 1) / nPage; };
    auto tick = mapSymbols.find("ProcessTick");
    auto queue = mapSymbols.find("hoICQMessages");
    ASSERT_NE(tick, mapSymbols.end()) << "no symbol table in " << VORBEL_PLUGIN_PATH;
    ASSERT_NE(queue, mapSymbols.end());
    const unsigned long long nCodePage = firstPage(tick->second);
    EXPECT_EQ(lastPage(tick->second), nCodePage);
    EXPECT_EQ(firstPage(queue->second), lastPage(queue->second));
    const unsigned long long nDataPage = firstPage(queue->second);
    EXPECT_TRUE(nDataPage + 1 == nCodePage || nDataPage == nCodePage + 1)
        << std::hex << "code at 0x" << tick->second.nAddress << ", the queue at 0x"
        << queue->second.nAddress;
    for (const auto& [strName, symbol] : mapSymbols)
        if (strName.rfind("__x86.get_pc_thunk.", 0) == 0) {
            EXPECT_EQ(firstPage(symbol), nCodePage) << strName;
            EXPECT_EQ(lastPage(symbol), nCodePage) << strName;
        }
}

// A script's send runs on the tick's pages too: every function of its path (named by the prefix
// of its symbol) on the tick's code page, and every value it reads on the queue's data page.
// The natives' wrappers and the values are there in every build; the functions they call may
// be inlined into them (the slot's members always are), but none lies anywhere else.
TEST(LibraryShape, TheSendNativesPathLiesOnTheTicksPages) {
    const std::map<std::string, Symbol> mapSymbols = ReadSymbols(VORBEL_PLUGIN_PATH);
    const unsigned long long nPage = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    auto tick = mapSymbols.find("ProcessTick");
    auto queue = mapSymbols.find("hoICQMessages");
    ASSERT_NE(tick, mapSymbols.end()) << "no symbol table in " << VORBEL_PLUGIN_PATH;
    ASSERT_NE(queue, mapSymbols.end());
    struct Expected {
        const char* szPrefix;
        unsigned long long nPage;
        bool fOptional;
    };
    const unsigned long long nCode = tick->second.nAddress / nPage;
    const unsigned long long nData = queue->second.nAddress / nPage;
    const Expected kPath[] = {
        {"_Z13GuardedNativeIXadL_Z16n_icqsendmessage", nCode, false},
        {"_Z13GuardedNativeIXadL_Z15n_icqsendtoname", nCode, false},
        {"_Z13GuardedNativeIXadL_Z14n_icqsendonuin", nCode, false},
        {"_Z13IsClientBuiltv", nCode, true},
        {"_Z15QueueScriptSend", nCode, true},
        {"_ZN15ScriptSendQueue5QueueE14ScriptSendKindPFv", nCode, true},
        {"_ZN12_GLOBAL__N_17ReadArg", nCode, true},
        {"_ZN12_GLOBAL__N_18FillText", nCode, true},
        {"_ZN12_GLOBAL__N_117FillTargetAndText", nCode, true},
        {"_ZN14ScriptSendSlot", nCode, true},
        {"pAMXFunctions", nData, false},
        {"szThrowAtEntry", nData, false},
        {"_ZN12_GLOBAL__N_112fClientBuiltE", nData, false},
        {"_ZN12_GLOBAL__N_113sqScriptSendsE", nData, false},
    };
    for (const Expected& expected : kPath) {
        int nFound = 0;
        for (const auto& [strName, symbol] : mapSymbols) {
            if (strName.rfind(expected.szPrefix, 0) != 0) continue;
            ++nFound;
            EXPECT_EQ(symbol.nAddress / nPage, expected.nPage) << strName;
            EXPECT_EQ((symbol.nAddress + symbol.nSize - 1) / nPage, expected.nPage) << strName;
        }
        if (!expected.fOptional) {
            EXPECT_GT(nFound, 0) << expected.szPrefix;
        }
    }
}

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
