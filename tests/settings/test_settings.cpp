// The settings over real files: options.dat at its fixed offsets (short, damaged and full
// files), the clamping rules, the ban list, the bot texts, the login host, the saves and
// what a save that fails at any byte leaves behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bot/BotFiles.h"
#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "runtime/AtomicFile.h"
#include "settings/Settings.h"
#include "settings/WorkDir.h"
#include "support/TempDir.h"

namespace {

// Turns the program's String into std::string, which the test macros can compare by content and
// print.
std::string Str(const String& str) { return str.c_str(); }

// Collects the names of a directory's entries, whatever their type, without "." and "..". A
// directory that can't be opened gives an empty set. Comparing the whole set shows a left-over
// file under any name, which a check for one given name would miss.
std::set<std::string> FileNames(const std::string& strDir) {
    std::set<std::string> setNames;
    if (DIR* lpDir = opendir(strDir.c_str())) {
        while (dirent* lpEntry = readdir(lpDir)) {
            std::string strName = lpEntry->d_name;
            if (strName != "." && strName != "..") {
                setNames.insert(strName);
            }
        }
        closedir(lpDir);
    }
    return setNames;
}

// Each test gets a work directory of its own and newly built globals: the settings are reset, then
// an empty contact list and a table with the built-in commands are created. Tests edit an image in
// memory, write it with Load and read the result from the globals, so the state has to be put back
// in TearDown.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        SetWorkDir(dir.Path().c_str());
        ResetSettings();
        lpclList = new ContactsList(false);
        lpctCommandsTable = new CmdTable;
        lpctCommandsTable->AddBuiltInCommands();
    }
    // The pointers are set to null after the delete, so nothing that runs between two tests finds
    // a freed object. The directory itself goes later, with the fixture's members.
    void TearDown() override {
        delete lpclList;
        lpclList = nullptr;
        delete lpctCommandsTable;
        lpctCommandsTable = nullptr;
        ResetSettings();
        SetWorkDir("");
    }

    // A complete default options.dat to edit.
    static std::string DefaultFile() {
        // The image is built in memory, without a file. Its length is passed to the string
        // explicitly, because a zero byte in the image would otherwise end the text.
        unsigned char abFile[kOptionsFileSize];
        BuildDefaultOptionsFile(abFile);
        return std::string(reinterpret_cast<char*>(abFile), sizeof abFile);
    }
    // Stores a 16-bit value with the low byte first: 600 is 0x0258 and becomes 58 02. Both bytes
    // must already lie inside strFile, since indexing doesn't make it grow.
    static void PutWord(std::string& strFile, std::size_t nOffset, uint16_t nValue) {
        strFile[nOffset] = static_cast<char>(nValue & 0xFF);
        strFile[nOffset + 1] = static_cast<char>(nValue >> 8);
    }
    // Stores a length word and then the characters: "skin" becomes 04 00 and four letters. As many
    // bytes are replaced as are written, so the later offsets stay where they are; what remains of
    // a longer old text stays behind the new one, outside its length.
    static void PutText16(std::string& strFile, std::size_t nOffset, const std::string& strText) {
        PutWord(strFile, nOffset, static_cast<uint16_t>(strText.size()));
        strFile.replace(nOffset + 2, strText.size(), strText);
    }
    // Doesn't call ResetSettings, so a test that loads several sizes in a row must reset between
    // them, or a value from the previous file could pass for one that was read.
    void Load(const std::string& strFile) {
        dir.WriteFile(kOptionsFileName, strFile);
        LoadOptionsFile();
    }

    // As a member it outlives TearDown, so the directory is still there while the globals are
    // being taken down.
    TempDir dir;
};

TEST_F(Settings, MissingFileGivesEveryDefault) {
    // Moved away from its default first: the check below then proves that loading sets the flags
    // even when there is no file, and doesn't just leave them alone.
    fBot = false;
    LoadOptionsFile();
    for (std::size_t i = 0; i < kOptionFlagCount; ++i) {
        EXPECT_EQ(kOptionFlags[i].lpFlag->load(), kOptionFlags[i].fDefault)
            << kOptionFlags[i].szName;
    }
    EXPECT_EQ(nTimeReconnect, 60);
    EXPECT_EQ(nTimeSndPing, 600);
    EXPECT_EQ(nTimeWaitPing, 540);
    EXPECT_EQ(nUserLimit, 15);
    EXPECT_EQ(lpclList->GetLoginLimit(), kDefaultLoginLimit);
    EXPECT_EQ(Str(strFolderName), "ChatList");
    EXPECT_EQ(Str(strSkinName), "\xF2\xF0\xE0\xE2\xEA\xE0");
    EXPECT_STREQ(szAdminPassword, "");
    EXPECT_STREQ(szModerPassword, "");
    // The default image reads back as the same defaults.
    Load(DefaultFile());
    for (std::size_t i = 0; i < kOptionFlagCount; ++i) {
        EXPECT_EQ(kOptionFlags[i].lpFlag->load(), kOptionFlags[i].fDefault)
            << kOptionFlags[i].szName;
    }
    EXPECT_EQ(Str(strFolderName), "ChatList");
    EXPECT_EQ(nUserLimit, 15);
}

// 33 flags fill bytes 3 to 6 (4 x 8 = 32) and the top bit of byte 7. The same layout shows in the
// saving test, where all flags on give FF FF FF FF 80.
TEST_F(Settings, FlagTableCoversEveryBitOnce) {
    ASSERT_EQ(kOptionFlagCount, 33u);
    bool afSeen[8][8] = {};
    for (std::size_t i = 0; i < kOptionFlagCount; ++i) {
        const OptionFlag& flag = kOptionFlags[i];
        // The range is asserted before nByte is used as an index into afSeen.
        ASSERT_GE(flag.nByte, 3);
        ASSERT_LE(flag.nByte, 7);
        EXPECT_FALSE(afSeen[flag.nByte][flag.nBit]) << flag.szName;
        afSeen[flag.nByte][flag.nBit] = true;
        // Compares addresses, so the lookup must return this very row; two rows with one name
        // would fail here, as one lookup can't return both.
        EXPECT_EQ(FindOptionFlag(flag.szName), &flag);
    }
    EXPECT_TRUE(afSeen[7][7]);
    // Names are matched with their case: "fBot" is a setting, "fbot" is none.
    EXPECT_EQ(FindOptionFlag("fbot"), nullptr);
}

// Keeps a map of the file with one owner for each byte, -1 while it is free. The fixed blocks are
// entered first and then the table's rows, so a new row that overlaps a block or another row is
// reported with the byte and the earlier owner.
TEST_F(Settings, EachValueSettingHasBytesOfItsOwn) {
    // Byte ranges that no value setting may take: the header and flags, the window block and
    // the skin name.
    std::vector<int> vOwner(kOptionsFileSize, -1);
    auto take = [&](std::size_t nFrom, std::size_t nCount, int nOwner, const char* szName) {
        // The bounds come before the writes to vOwner. A failed ASSERT in a lambda leaves the
        // lambda alone, so the remaining ranges are still checked.
        ASSERT_LE(nFrom + nCount, kOptionsFileSize) << szName;
        for (std::size_t i = nFrom; i < nFrom + nCount; ++i) {
            EXPECT_EQ(vOwner[i], -1) << szName << " takes byte " << i << " of " << vOwner[i];
            vOwner[i] = nOwner;
        }
    };
    // The blocks are numbered from 100 up, to tell them apart in a failure message from the rows,
    // which are numbered from 0.
    take(0, 8, 100, "flags");
    // The block is counted in 16-bit words, hence twice as many bytes; the skin name below has a
    // two-byte length before its characters.
    take(kOptWindowBlock, 2 * kOptWindowWords, 101, "window block");
    take(kOptSkinName, 2 + kMaxSkinNameLength, 102, "skin name");
    for (std::size_t i = 0; i < kValueSettingCount; ++i) {
        const ValueSetting& row = kValueSettings[i];
        take(row.nOffset, row.nWidth, static_cast<int>(i), row.szName);
        // nPresentFrom is the smallest file size at which the setting is read. It must lie beyond
        // the field's first byte and within the full size, or a complete file would not deliver
        // the value.
        EXPECT_GT(row.nPresentFrom, row.nOffset) << row.szName;
        EXPECT_LE(row.nPresentFrom, kOptionsFileSize) << row.szName;
        EXPECT_EQ(FindValueSetting(row.szName), &row);
    }
    EXPECT_EQ(FindValueSetting("nuserlimit"), nullptr);
}

TEST_F(Settings, ANumberIsReadFromTheFileSizeItsRowGives) {
    for (std::size_t i = 0; i < kValueSettingCount; ++i) {
        const ValueSetting& row = kValueSettings[i];
        // Letters and passwords are texts, without a number to compare; they have tests of their
        // own below.
        if (row.kind == ValueKind::kLetters || row.kind == ValueKind::kPassword) continue;
        std::string strFile = DefaultFile();
        // One above the default tells a value that was read from one that wasn't, and stays in
        // range: a waiting time of 540 becomes 541, still below the sending time of 600.
        uint16_t nValue = static_cast<uint16_t>(row.nDefault + 1);  // kept by the times' clamping
        PutWord(strFile, row.nOffset, nValue);
        // The two sizes on either side of the limit: one byte short must leave the default, the
        // exact size must give the stored value.
        for (std::size_t nSize : {row.nPresentFrom - 1, row.nPresentFrom}) {
            ResetSettings();
            Load(strFile.substr(0, nSize));
            // The login limit is kept by the contact list, so this kind is read through the list
            // and not through lpWord.
            unsigned nRead = row.kind == ValueKind::kLoginLimit ? lpclList->GetLoginLimit()
                                                                : row.lpWord->load();
            EXPECT_EQ(nRead, nSize >= row.nPresentFrom ? nValue : row.nDefault)
                << row.szName << " from " << nSize << " bytes";
        }
    }
}

TEST_F(Settings, EightByteFileClearsEveryFlagButTheMiddleSpeed) {
    // A valid header and five flag bytes of zero. The explicit length is needed because the text
    // begins with a zero byte. With no speed flag set, loading switches the middle speed on, which
    // makes it the one flag expected to be true; the fields after byte 7 are absent and keep their
    // defaults.
    Load(std::string("\0PT\0\0\0\0\0", 8));
    for (std::size_t i = 0; i < kOptionFlagCount; ++i) {
        EXPECT_EQ(kOptionFlags[i].lpFlag->load(), kOptionFlags[i].lpFlag == &fMidSpeed)
            << kOptionFlags[i].szName;
    }
    EXPECT_STREQ(szAdminPassword, "");
    EXPECT_EQ(nTimeReconnect, 60);
    EXPECT_EQ(nTimeSndPing, 600);
    EXPECT_EQ(nTimeWaitPing, 540);
    EXPECT_EQ(SpeedLevelType(static_cast<RateLevelType>(7)), 0);
}

// The type passed in is 7 in each row, so a result of 7 means it came back unchanged, while 0 and
// 2 are the types that the middle and the high speed put in its place.
TEST_F(Settings, SpeedFlagsGiveTheLevelType) {
    struct {
        const char* szFlags;  // byte 6
        bool fExtrimSet;
        unsigned short nExpected;
    } kCases[] = {
        {"\x00", false, 0},  // none set: middle speed is switched on
        {"\x04", false, 2},  // high speed
        {"\x00", true, 7},   // extreme alone leaves the level type
    };
    for (const auto& c : kCases) {
        std::string strFile = DefaultFile();
        strFile[6] = c.szFlags[0];
        // The whole byte is replaced, not one bit, so the other flags in byte 3 are off as well;
        // the level type doesn't depend on them here.
        strFile[3] = c.fExtrimSet ? 0x08 : 0x00;
        Load(strFile);
        EXPECT_EQ(SpeedLevelType(static_cast<RateLevelType>(7)), c.nExpected)
            << int(c.szFlags[0]) << c.fExtrimSet;
    }
}

// The header guards the flags alone. With its second byte wrong, the zeroed flag byte is ignored
// and fBot and fReconnect stay on, yet the user limit of 42 further on is still taken.
TEST_F(Settings, InvalidHeaderKeepsFlagDefaultsButReadsTheRest) {
    std::string strFile = DefaultFile();
    strFile[1] = 'X';
    strFile[3] = 0;
    PutWord(strFile, kOptUserLimit, 42);
    Load(strFile);
    EXPECT_TRUE(fBot);
    EXPECT_TRUE(fReconnect);
    EXPECT_EQ(nUserLimit, 42);
}

// A zero is replaced by 30, 180 or 120, which are not the 60, 600 and 540 of a missing file. After
// that the waiting time must be below the sending time: with 100 and 0 stored, the 0 becomes 120,
// which is not below 100, so 99 results.
TEST_F(Settings, TimesAreClamped) {
    struct {
        uint16_t nReconnect, nSndPing, nWaitPing;
        uint16_t nExpReconnect, nExpSndPing, nExpWaitPing;
        // clang-format off
    } kCases[] = {
        {0, 0, 0, 30, 180, 120},
        {10, 100, 100, 10, 100, 99},
        {10, 100, 500, 10, 100, 99},
        {10, 300, 0, 10, 300, 120},
        {10, 100, 0, 10, 100, 99},
        {5, 600, 540, 5, 600, 540},
    };
    // clang-format on
    for (const auto& c : kCases) {
        std::string strFile = DefaultFile();
        // The three times are neighbouring words: reconnect, sending and waiting, two bytes apart.
        PutWord(strFile, kOptTimes, c.nReconnect);
        PutWord(strFile, kOptTimes + 2, c.nSndPing);
        PutWord(strFile, kOptTimes + 4, c.nWaitPing);
        Load(strFile);
        EXPECT_EQ(nTimeReconnect, c.nExpReconnect) << c.nReconnect;
        EXPECT_EQ(nTimeSndPing, c.nExpSndPing) << c.nSndPing;
        EXPECT_EQ(nTimeWaitPing, c.nExpWaitPing) << c.nWaitPing;
    }
}

// A digit, a space, a letter outside ASCII, an empty name or a 33rd letter makes loading fall back
// to "ChatList" as a whole; the name is not trimmed to its valid part. A null szExpected stands
// for the stored name itself.
TEST_F(Settings, FolderNameMustBeAsciiLetters) {
    struct {
        std::string strStored;
        bool fSaveWindowPos;
        const char* szExpected;
    } kCases[] = {
        {"Friends", true, "Friends"},
        {"Friends2", true, "ChatList"},
        {"Fr iends", true, "ChatList"},
        {"\xC4\xF0\xF3\xE7\xFC\xFF", true, "ChatList"},
        {"", true, "ChatList"},
        {std::string(32, 'a'), true, nullptr},  // 32 is still accepted when reading
        {std::string(33, 'a'), true, "ChatList"},
        {"Friends", false, "ChatList"},  // the window flag gates the folder name
    };
    for (const auto& c : kCases) {
        std::string strFile = DefaultFile();
        PutText16(strFile, kOptFolderName, c.strStored);
        if (c.strStored.size() == 32) {
            strFile[kOptLoginLimit] = 'a';  // the 32nd letter overlaps the login limit
        }
        // Sets or clears bit 0x02 of byte 4 and leaves the other flags in it alone. The cast is
        // needed because the bit operations give an int.
        strFile[4] = static_cast<char>(c.fSaveWindowPos ? strFile[4] | 0x02 : strFile[4] & ~0x02);
        Load(strFile);
        EXPECT_EQ(Str(strFolderName), c.szExpected ? c.szExpected : c.strStored) << c.strStored;
    }
}

// A block is a length byte and at most 31 characters. The length cuts the text (3 before "secret"
// gives "sec"), a zero byte inside ends it earlier ("se"), and a length of 32 drops the password
// altogether and doesn't shorten it to 31.
TEST_F(Settings, PasswordBlocksAreCheckedBeforeUse) {
    struct {
        std::string strBlock;  // length byte and characters
        const char* szExpected;
    } kCases[] = {
        {std::string("\x06secret", 7), "secret"},
        {std::string("\x03secret", 7), "sec"},
        {std::string("\x06se\0ret", 7), "se"},
        {std::string("\x20") + std::string(32, 'x'), ""},  // 32 > 31: ignored
        {std::string("\x1f") + std::string(31, 'y'), nullptr},
        {std::string("\x00", 1), ""},
    };
    for (const auto& c : kCases) {
        std::string strFile = DefaultFile();
        strFile.replace(kOptAdminPassword, c.strBlock.size(), c.strBlock);
        strFile.replace(kOptModerPassword, c.strBlock.size(), c.strBlock);
        Load(strFile);
        // For the row of 31 characters the expected text is the block without its length byte.
        std::string strExpected = c.szExpected ? c.szExpected : c.strBlock.substr(1);
        EXPECT_EQ(szAdminPassword, strExpected);
        EXPECT_EQ(szModerPassword, strExpected);
    }
}

// Every prefix of a full file, and junk: nothing is read past the end, and each field
// beyond the end keeps its default.
TEST_F(Settings, ShortAndHostileFilesNeverReadPastTheirEnd) {
    std::string strFull = DefaultFile();
    PutWord(strFull, kOptUserLimit, 77);
    PutWord(strFull, kOptLoginLimit, 5);
    PutText16(strFull, kOptSkinName, "skin");
    // The length claims 31 characters, so a prefix that ends inside this block promises more than
    // the file holds.
    strFull[kOptModerPassword] = 31;  // the moderator's password runs to the end of its block
    for (std::size_t nSize = 0; nSize <= strFull.size(); ++nSize) {
        ResetSettings();
        // Set apart from ResetSettings because the limit belongs to the contact list; otherwise
        // the 5 from a longer file could remain for the next one.
        lpclList->SetLoginLimit(kDefaultLoginLimit);
        Load(strFull.substr(0, nSize));
        // A word counts once both of its bytes are there; with the first byte alone the default
        // stays.
        EXPECT_EQ(nUserLimit, nSize >= kOptUserLimit + 2 ? 77 : 15) << nSize;
        EXPECT_EQ(lpclList->GetLoginLimit(), nSize >= kOptLoginLimit + 2 ? 5 : 10) << nSize;
        // Unlike a number, a text cut by the file's end is used as far as it goes: with four bytes
        // from kOptSkinName on, two are the length and the name is "sk". With the length alone, or
        // less, the default name stays.
        EXPECT_EQ(Str(strSkinName), nSize >= kOptSkinName + 6 ? "skin"
                                    : nSize > kOptSkinName + 2
                                        ? std::string("skin").substr(0, nSize - kOptSkinName - 2)
                                        : "\xF2\xF0\xE0\xE2\xEA\xE0")
            << nSize;
        EXPECT_LE(std::strlen(szModerPassword), 31u);
    }
    // With all bytes 0xFF each length word reads 65535 and each password length 255, far beyond
    // the fields. The texts must still end within their limits, and the two ping times, equal in
    // the file, must come out with the waiting time lower.
    std::string strJunk(5000, '\xFF');
    Load(strJunk);
    EXPECT_LE(std::strlen(szAdminPassword), 31u);
    EXPECT_EQ(Str(strFolderName), "ChatList");
    EXPECT_LE(strSkinName.Length(), 127u);
    EXPECT_LT(nTimeWaitPing, nTimeSndPing);
}

TEST_F(Settings, BotTextsAreReadUpTo1024Bytes) {
    // No text files exist yet, so this gives the built-in texts. Further down an empty file gives
    // an empty text, which is not the same as a missing one.
    LoadBotTexts();
    EXPECT_STREQ(szBotInfo, "ICQ chat is running here.");
    EXPECT_STREQ(szBotHelo, "Welcome!.");
    std::string strLong;
    for (int i = 0; i < 3000; ++i) {
        // The letters run through the alphabet, so text taken from a wrong place would not match,
        // as it could with one repeated letter.
        strLong += static_cast<char>('a' + i % 26);
    }
    dir.WriteFile(kBotInfoFileName, strLong);
    dir.WriteFile(kBotHelloFileName, "");
    LoadBotTexts();
    EXPECT_EQ(std::string(szBotInfo), strLong.substr(0, 1024));
    EXPECT_STREQ(szBotHelo, "");
}

TEST_F(Settings, BanListBansKnownContactsAndAddsUnknownOnes) {
    lpclList->AddContact("100", "Known");
    lpclList->SetChatByUIN("100", true);
    lpclList->AddContact("300", "Other");
    // Each line is a UIN, a dash and a nickname. A nickname may begin with digits ("007agent") and
    // a double dash is accepted; a UIN that isn't a number, an empty line and a line without a
    // nickname are passed over. The last line has no line end and must still count.
    dir.WriteFile(kBanFileName, "100 - Known\r\n200 - Stranger Name\r\n300 - Renamed\r\n"
                                "400 - 007agent\r\n500 -- odd\r\nabc - NotAUIN\r\n\r\n600\r\n"
                                "700 - " +
                                    std::string(100, 'n') + "\r\n800 - last");
    LoadBanList();
    EXPECT_TRUE(lpclList->IsBanByUIN("100"));
    // The contact was in the chat before the load: a ban takes it out.
    EXPECT_FALSE(lpclList->IsChatByUIN("100"));
    EXPECT_EQ(Str(lpclList->GetContactName("200")), "Stranger Name");
    EXPECT_TRUE(lpclList->IsBanByUIN("200"));
    EXPECT_EQ(Str(lpclList->GetContactName("300")), "Other");  // known: banned, not renamed
    EXPECT_TRUE(lpclList->IsBanByUIN("300"));
    EXPECT_EQ(Str(lpclList->GetContactName("400")), "007agent");
    EXPECT_EQ(Str(lpclList->GetContactName("500")), "odd");
    EXPECT_FALSE(lpclList->IsContactInListByUIN("abc"));
    EXPECT_FALSE(lpclList->IsContactInListByUIN("600"));  // no nickname
    // Of the 100 letters 63 are kept; a longer nickname is shortened and its ban still applies.
    EXPECT_EQ(Str(lpclList->GetContactName("700")), std::string(63, 'n'));
    EXPECT_TRUE(lpclList->IsBanByUIN("800"));
}

TEST_F(Settings, SavingAllFlagsWritesFullBytesAndKeepsReservedBytes) {
    std::string strOld = DefaultFile();
    // The markers fill bytes 8 to 39, 72 to 325 and 415 to 576, so a save that rebuilt the image
    // from defaults instead of starting from the old file would wipe them out and be noticed.
    for (std::size_t i = 8; i < 40; ++i) strOld[i] = '\xAA';
    for (std::size_t i = 72; i < 326; ++i) strOld[i] = '\xBB';
    for (std::size_t i = 415; i < 577; ++i) strOld[i] = '\xCC';
    dir.WriteFile(kOptionsFileName, strOld);
    for (std::size_t i = 0; i < kOptionFlagCount; ++i) {
        kOptionFlags[i].lpFlag->store(true);
    }
    ASSERT_TRUE(SaveOptionsFile(0));
    std::string strNew = dir.ReadFile(kOptionsFileName);
    // Asserted first, because substr throws when it starts beyond the end of a short file.
    ASSERT_GE(strNew.size(), kOptionsFileSize);
    EXPECT_EQ(strNew.substr(0, 8), std::string("\0PT\xFF\xFF\xFF\xFF\x80", 8));
    EXPECT_EQ(strNew.substr(8, 32), strOld.substr(8, 32));
    EXPECT_EQ(strNew.substr(72, 254), strOld.substr(72, 254));
    EXPECT_EQ(strNew.substr(415, 162), strOld.substr(415, 162));
    EXPECT_EQ(dir.Mode(kOptionsFileName), 0600);
}

TEST_F(Settings, SaveAndLoadGiveBackTheSameSettings) {
    fBot = false;
    fSysHist = true;
    fHiSpeed = true;
    nTimeReconnect = 15;
    nTimeSndPing = 200;
    nTimeWaitPing = 300;  // fixed on saving to 199
    nUserLimit = 3;
    lpclList->SetLoginLimit(4);
    std::strcpy(szAdminPassword, "adminpw");
    std::strcpy(szModerPassword, "m");
    strFolderName = "Friends";
    strSkinName = "green";
    nWindowX = 11;
    nWindowState = 2;
    std::strcpy(szBotInfo, "info");
    std::strcpy(szBotHelo, "hello");
    ASSERT_TRUE(SaveOpts(0));  // options.dat did not exist: it is created

    // The globals are cleared between saving and loading, so the values checked below must have
    // come from the files.
    ResetSettings();
    lpclList->SetLoginLimit(kDefaultLoginLimit);
    LoadOptionsFile();
    LoadBotTexts();
    EXPECT_FALSE(fBot);
    EXPECT_TRUE(fSysHist);
    EXPECT_TRUE(fHiSpeed);
    // This flag wasn't changed above, so it shows that a default also survives the round trip.
    EXPECT_TRUE(fReconnect);
    EXPECT_EQ(nTimeReconnect, 15);
    EXPECT_EQ(nTimeSndPing, 200);
    EXPECT_EQ(nTimeWaitPing, 199);
    EXPECT_EQ(nUserLimit, 3);
    EXPECT_EQ(lpclList->GetLoginLimit(), 4);
    EXPECT_STREQ(szAdminPassword, "adminpw");
    EXPECT_STREQ(szModerPassword, "m");
    EXPECT_EQ(Str(strFolderName), "Friends");
    EXPECT_EQ(Str(strSkinName), "green");
    EXPECT_EQ(nWindowX, 11);
    EXPECT_EQ(nWindowState, 2);
    EXPECT_STREQ(szBotInfo, "info");
    EXPECT_STREQ(szBotHelo, "hello");
    EXPECT_EQ(dir.Mode(kOptionsFileName), 0600);
    // The commands and the ban list are written too, even though no contact is banned and the list
    // has nothing to say.
    EXPECT_TRUE(dir.Exists(kCommandsFileName));
    EXPECT_TRUE(dir.Exists(kBanFileName));
}

// Saves twice, the second time with less. Writing over the old content without cutting it or
// clearing it would leave the end of the longer text, the first ban or letters of the old password
// behind.
TEST_F(Settings, ShorterTextsFewerBansAndShorterPasswordsLeaveNoRemains) {
    lpclList->AddContact("1", "one");
    lpclList->AddContact("2", "two");
    lpclList->SetBanByUIN("1", true);
    lpclList->SetBanByUIN("2", true);
    std::strcpy(szBotInfo, "a long information text");
    std::strcpy(szAdminPassword, "averylongpassword");
    ASSERT_TRUE(SaveOpts(0));
    EXPECT_EQ(dir.ReadFile(kBanFileName), "1 - one\r\n2 - two\r\n");

    lpclList->SetBanByUIN("1", false);
    std::strcpy(szBotInfo, "short");
    std::strcpy(szAdminPassword, "pw");
    ASSERT_TRUE(SaveOpts(0));
    EXPECT_EQ(dir.ReadFile(kBanFileName), "2 - two\r\n");
    EXPECT_EQ(dir.ReadFile(kBotInfoFileName), "short");
    std::string strFile = dir.ReadFile(kOptionsFileName);
    // The block is 32 bytes: the length 2, two letters and 29 zeros where the longer password
    // stood.
    EXPECT_EQ(strFile.substr(kOptAdminPassword, 32), std::string("\x02pw") + std::string(29, '\0'));
}

TEST_F(Settings, PlainFilesKeepTheirModeAndSecretFilesGet0600) {
    dir.WriteFile(kBotInfoFileName, "old");
    dir.WriteFile(kOptionsFileName, DefaultFile());
    // The modes are set by chmod, which the process's umask doesn't affect, so the starting point
    // is the same on each machine.
    ASSERT_EQ(chmod(dir.File(kBotInfoFileName).c_str(), 0640), 0);
    ASSERT_EQ(chmod(dir.File(kOptionsFileName).c_str(), 0644), 0);
    ASSERT_TRUE(SaveOpts(0));
    EXPECT_EQ(dir.Mode(kBotInfoFileName), 0640);
    // options.dat holds the passwords, so its wider 0644 is narrowed by the save, while the plain
    // text above keeps the mode its owner gave it.
    EXPECT_EQ(dir.Mode(kOptionsFileName), 0600);
}

TEST_F(Settings, ASymbolicLinkStaysALink) {
    dir.WriteFile("real-info.txt", "old");
    // The target is relative and is looked up from the link's own directory. A save that renamed a
    // new file over the link's name would replace the link and leave the real file old.
    ASSERT_EQ(symlink("real-info.txt", dir.File(kBotInfoFileName).c_str()), 0);
    std::strcpy(szBotInfo, "new");
    ASSERT_TRUE(SaveBotTexts());
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report a regular file.
    ASSERT_EQ(lstat(dir.File(kBotInfoFileName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dir.ReadFile("real-info.txt"), "new");
}

// A port must be a whole number from 1 to 65535 with a host before it; otherwise host and port
// both fall back, so "h:0" doesn't keep "h". A missing key falls back silently, a bad value with a
// message.
TEST_F(Settings, LoginHostIsHostOrHostAndPort) {
    struct {
        const char* szValue;  // null: no Host key
        const char* szHost;
        const char* szPort;
        // clang-format off
    } kCases[] = {
        {nullptr, "127.0.0.1", "5190"},
        {"login.example.org", "login.example.org", "5190"},
        {"10.0.0.1:6000", "10.0.0.1", "6000"},
        {"h:0", "127.0.0.1", "5190"},
        {"h:65536", "127.0.0.1", "5190"},
        {"h:", "127.0.0.1", "5190"},
        {":5190", "127.0.0.1", "5190"},
        {"h:1:2", "127.0.0.1", "5190"},
        {"h:12x", "127.0.0.1", "5190"},
        {"'a b'", "127.0.0.1", "5190"},
    };
    // clang-format on
    for (const auto& c : kCases) {
        std::string strFile = "[User]\nUIN=1\n";
        if (c.szValue) {
            strFile += std::string("Host=") + c.szValue + "\n";
        }
        dir.WriteFile(kContactsFileName, strFile);
        // A value that matches no row, so a load that left the host untouched would be seen.
        std::strcpy(szLoginHost, "stale");
        StderrCapture capture;
        LoadLoginHost();
        std::string strErr = capture.Stop();
        EXPECT_STREQ(szLoginHost, c.szHost) << (c.szValue ? c.szValue : "(none)");
        EXPECT_STREQ(szLoginPort, c.szPort) << (c.szValue ? c.szValue : "(none)");
        bool fFallback = c.szValue && std::strcmp(c.szHost, "127.0.0.1") == 0;
        EXPECT_EQ(strErr.find("login host") != std::string::npos, fFallback) << strErr;
    }
}

// Keys and words are accepted in either case, and quotes around a word are dropped. An unknown
// word gives the default and a message; an absent one gives the default without it.
TEST_F(Settings, CharsetAndLoginWordsOfTheUserSection) {
    struct {
        const char* szLines;  // the [User] lines besides UIN
        OutCharset ocCharset;
        LoginMethod lmLogin;
        bool fComplaint;
    } kCases[] = {
        {"", OutCharset::kUcs2, LoginMethod::kRoasted, false},
        {"Charset=cp1251\n", OutCharset::kCp1251, LoginMethod::kRoasted, false},
        {"charset=CP1251\nlogin=MD5\n", OutCharset::kCp1251, LoginMethod::kMd5, false},
        {"Charset=ucs2\nLogin=roasted\n", OutCharset::kUcs2, LoginMethod::kRoasted, false},
        {"Charset=\"cp1251\"\nLogin=\"md5\"\n", OutCharset::kCp1251, LoginMethod::kMd5, false},
        {"Charset=koi8-r\n", OutCharset::kUcs2, LoginMethod::kRoasted, true},
        {"Login=plain\n", OutCharset::kUcs2, LoginMethod::kRoasted, true},
    };
    for (const auto& c : kCases) {
        dir.WriteFile(kContactsFileName, std::string("[User]\nUIN=1\n") + c.szLines);
        // Both settings start from the opposite of the expected value, so the rows that expect
        // defaults also prove that loading writes them.
        ocOutCharset = c.ocCharset == OutCharset::kUcs2 ? OutCharset::kCp1251 : OutCharset::kUcs2;
        lmLoginMethod = c.lmLogin == LoginMethod::kMd5 ? LoginMethod::kRoasted : LoginMethod::kMd5;
        StderrCapture capture;
        LoadLoginHost();
        std::string strErr = capture.Stop();
        EXPECT_EQ(ocOutCharset.load(), c.ocCharset) << c.szLines;
        EXPECT_EQ(lmLoginMethod.load(), c.lmLogin) << c.szLines;
        EXPECT_EQ(strErr.find("in AccList.ini is not") != std::string::npos, c.fComplaint)
            << strErr;
    }
    // Put back to the defaults, so a row that failed above can't pass its values on to later
    // tests.
    ocOutCharset = OutCharset::kUcs2;
    lmLoginMethod = LoginMethod::kRoasted;
}

TEST_F(Settings, OwnAccountFromTheContactsFile) {
    String strUIN, strNick;
    // The section and the keys are found in lower case as well. An empty name is treated like a
    // missing one and becomes "admin"; the second file has no Pass, which gives an empty password.
    dir.WriteFile(kContactsFileName, "[user]\nuin=123456\nname=\nPass=secret\n");
    ReadOwnAccount(strUIN, strNick);
    EXPECT_EQ(Str(strUIN), "123456");
    EXPECT_EQ(Str(strNick), "admin");
    EXPECT_EQ(Str(ReadOwnPassword()), "secret");
    dir.WriteFile(kContactsFileName, "[User]\nUIN=1\nName=Bot\n");
    ReadOwnAccount(strUIN, strNick);
    EXPECT_EQ(Str(strNick), "Bot");
    EXPECT_EQ(Str(ReadOwnPassword()), "");
}

// The rows share one state and their order matters: a refused value must leave what an earlier row
// stored, so the limit is still 20 after "" and the folder still "Friends" after "Bad1". 70000
// doesn't fit 16 bits, and 34 characters are over a password's 31; an empty password is allowed,
// an empty folder name is not.
TEST_F(Settings, SettingByNameValidatesLikeLoading) {
    struct {
        const char* szName;
        const char* szValue;
        bool fOk;
        // clang-format off
    } kCases[] = {
        {"fBot", "off", true},        {"fBot", "maybe", false},
        {"fHist", "1", true},         {"nTimeSndPing", "100", true},
        {"nTimeWaitPing", "500", true},  // stored as given; see TimesChangedOnLoad
        {"nTimeReconnect", "-1", false}, {"nTimeReconnect", "70000", false},
        {"nUserLimit", "20", true},   {"nUserLimit", "", false},
        {"nLoginLimit", "3", true},   {"strFolderName", "Friends", true},
        {"strFolderName", "Bad1", false}, {"strFolderName", "", false},
        {"szAdminPassword", "s3cret", true},
        {"szModerPassword", "0123456789012345678901234567890123", false},
        {"szModerPassword", "", true}, {"nosuch", "1", false},
    };
    // clang-format on
    for (const auto& c : kCases) {
        String strError;
        EXPECT_EQ(SetSettingByName(c.szName, c.szValue, strError), c.fOk)
            << c.szName << "=" << c.szValue;
        // The error text is filled exactly when the call fails, so a caller can show it without
        // further checks.
        EXPECT_EQ(strError.IsEmpty(), c.fOk) << c.szName;
    }
    EXPECT_FALSE(fBot);
    EXPECT_EQ(nTimeSndPing, 100);
    EXPECT_EQ(nTimeWaitPing, 500);
    // The bot would read the times back changed: the tool refuses them with this reason.
    EXPECT_EQ(
        Str(TimesChangedOnLoad(true)),
        "nTimeWaitPing: 500 is not below nTimeSndPing; allowed now: 1 to 99 (below nTimeSndPing, 100)");
    // The highest value allowed beside a sending time of 100; loading would keep it, so there is
    // nothing to report.
    nTimeWaitPing = 99;
    EXPECT_TRUE(TimesChangedOnLoad(true).IsEmpty());
    EXPECT_EQ(nUserLimit, 20);
    EXPECT_EQ(lpclList->GetLoginLimit(), 3);
    EXPECT_EQ(Str(strFolderName), "Friends");
    EXPECT_STREQ(szAdminPassword, "s3cret");
}

// A save that fails after any number of bytes (the file-size limit makes the write fail
// there) leaves the old file exactly as it was, and no temporary file behind.
TEST_F(Settings, SaveInterruptedAtAnyByteLeavesTheOldFile) {
    struct sigaction saIgnore {
    }, saOld{};
    // Writing beyond the file-size limit raises SIGXFSZ, which ends the process by default.
    // Ignored, it lets write fail with an error instead, and the save can go through its failure
    // path.
    saIgnore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &saIgnore, &saOld);
    struct rlimit rlOld {};
    getrlimit(RLIMIT_FSIZE, &rlOld);

    std::string strOld = DefaultFile();
    // Byte 20 lies in the reserved range, so the old file differs from a newly built default image
    // and can't be mistaken for one.
    strOld[20] = 'o';
    lpclList->AddContact("100", "Ann");
    lpclList->SetBanByUIN("100", true);
    std::string strOldBan = "999 - old\r\n";
    std::string strOldAcc = "[User]\nUIN=1\n\n[Accounts]\ncount=0\n";
    std::string strOldCmd = "[Meta]\ncount=0\n[1]\nName=/old\n";
    fBot = false;
    std::strcpy(szBotInfo, "new text that is longer than the old one");
    // The limit stays below the full size of options.dat, so that save must fail each time, while
    // the smaller files begin to succeed as the limit grows. Both outcomes are therefore checked
    // for them.
    for (std::size_t nLimit = 0; nLimit < kOptionsFileSize; nLimit += 7) {
        dir.WriteFile(kOptionsFileName, strOld);
        dir.WriteFile(kBanFileName, strOldBan);
        dir.WriteFile(kContactsFileName, strOldAcc);
        dir.WriteFile(kBotInfoFileName, "old");
        dir.WriteFile(kBotHelloFileName, "");
        dir.WriteFile(kCommandsFileName, strOldCmd);
        struct rlimit rl = rlOld;
        // Lowers the soft limit alone; the hard one stays, so the process may raise the limit
        // again afterwards.
        rl.rlim_cur = nLimit;
        setrlimit(RLIMIT_FSIZE, &rl);
        bool fOptions = SaveOptionsFile(1);
        bool fBans = SaveBanList(1);
        bool fContacts = lpclList->SaveListToIni(true);
        bool fTexts = SaveBotTexts();
        bool fCommands = lpctCommandsTable->WriteCommandsIni();
        // Restored before the checks: the next round writes its starting files again, and under
        // the low limit those writes would fail too.
        setrlimit(RLIMIT_FSIZE, &rlOld);
        EXPECT_FALSE(fOptions) << nLimit;
        EXPECT_EQ(dir.ReadFile(kOptionsFileName), strOld) << nLimit;
        EXPECT_EQ(dir.ReadFile(kBanFileName), fBans ? "100 - Ann\r\n" : strOldBan) << nLimit;
        // "100 - Ann\r\n" is 11 bytes: under a limit of 7 the old list stays, under 14 the new one
        // is complete.
        EXPECT_EQ(fBans, nLimit >= 11) << nLimit;
        std::string strAcc = dir.ReadFile(kContactsFileName);
        // Either the new contact is in the file or the old text is there byte for byte; the result
        // must agree with which of them it is.
        EXPECT_TRUE(fContacts ? strAcc.find("name0=\"Ann\"") != std::string::npos
                              : strAcc == strOldAcc)
            << nLimit << strAcc;
        std::string strCmd = dir.ReadFile(kCommandsFileName);
        EXPECT_TRUE(fCommands ? strCmd.find("name=\"/in\"") != std::string::npos
                              : strCmd == strOldCmd)
            << nLimit << strCmd;
        std::string strInfo = dir.ReadFile(kBotInfoFileName);
        EXPECT_TRUE(strInfo == "old" || strInfo == szBotInfo) << nLimit;
        EXPECT_EQ(strInfo == szBotInfo, nLimit >= std::strlen(szBotInfo)) << nLimit;
        // The new text is 40 bytes long, so the result is false up to a limit of 35 and true from
        // 42 on, in step with what the file holds.
        EXPECT_EQ(fTexts, nLimit >= std::strlen(szBotInfo)) << nLimit;
        // No temporary file survives a failure.
        EXPECT_EQ(FileNames(dir.Path()),
                  (std::set<std::string>{kOptionsFileName, kBanFileName, kContactsFileName,
                                         kBotInfoFileName, kBotHelloFileName, kCommandsFileName}))
            << nLimit;
    }
    // The signal's handling belongs to the whole process and would otherwise stay changed for the
    // tests that follow.
    sigaction(SIGXFSZ, &saOld, nullptr);
}

}  // namespace

namespace {

// No save cuts a file: a ban list of 100,000 lines (about 2 MB) comes back byte for byte,
// an options.dat larger than the bot reads keeps its tail, and a bot text longer than the
// bot keeps (or with a zero byte in it) is left as it stands, which the console says.
TEST_F(Settings, NoFileIsCutOnSave) {
    std::string strBans;
    for (int i = 0; i < 100000; ++i) {
        // Nine digits, different for each line, and repeated in the nickname, so a swapped or lost
        // entry shows. A line is 28 bytes, which makes 2,800,000 in all, above the 2 MiB asserted
        // below.
        std::string strUin = std::to_string(300000000 + i);
        strBans += strUin + " - nick " + strUin + "\r\n";
    }
    ASSERT_GT(strBans.size(), 2u << 20);
    std::string strOptions = DefaultFile() + std::string(100 * 1024, '\x5A');
    std::string strInfo(3000, 'i');
    // The length is given because of the zero byte: 2 letters, the zero and 5 letters make 8.
    std::string strHello("Hi\0there", 8);
    dir.WriteFile(kBanFileName, strBans);
    dir.WriteFile(kOptionsFileName, strOptions);
    dir.WriteFile(kBotInfoFileName, strInfo);
    dir.WriteFile(kBotHelloFileName, strHello);
    LoadBanList();
    LoadOptionsFile();
    LoadBotTexts();
    EXPECT_EQ(lpclList->GetContactCount(), 100000u);
    EXPECT_TRUE(lpclList->IsBanByUIN("300099999"));
    StderrCapture capture;
    // Leaving a text file as it stands doesn't count as a failed save, so the result is still
    // true.
    EXPECT_TRUE(SaveOpts(0));
    std::string strErr = capture.Stop();
    // The comparison is made inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of text
    // when it fails.
    EXPECT_TRUE(dir.ReadFile(kBanFileName) == strBans);
    std::string strSaved = dir.ReadFile(kOptionsFileName);
    EXPECT_EQ(strSaved.size(), strOptions.size());
    EXPECT_TRUE(strSaved.substr(kOptionsFileSize) == strOptions.substr(kOptionsFileSize));
    EXPECT_TRUE(dir.ReadFile(kBotInfoFileName) == strInfo);
    EXPECT_TRUE(dir.ReadFile(kBotHelloFileName) == strHello);
    EXPECT_NE(
        strErr.find(
            "BotInfo.txt holds more than the bot's 1024 bytes of text; the file is left as it is"),
        std::string::npos)
        << strErr;
}

// A damaged line of AccList.ini is named by file and line number, and the rest still counts.
TEST_F(Settings, ADamagedLineOfTheContactsFileIsReportedByItsNumber) {
    dir.WriteFile(kContactsFileName, "[User]\nUIN=100001\n" + std::string(10 * 1024 * 1024, 'v') +
                                         "\nnot a key\nHost=127.0.0.1:6001\n[Accounts]\ncount=0\n");
    StderrCapture capture;
    LoadLoginHost();
    std::string strErr = capture.Stop();
    EXPECT_STREQ(szLoginPort, "6001");
    EXPECT_NE(
        strErr.find(
            "AccList.ini, line 3: longer than an INI line can be; the line is skipped and kept in the file"),
        std::string::npos)
        << strErr.substr(0, 500);
    EXPECT_NE(strErr.find("AccList.ini, line 4: neither a key, a section nor a comment"),
              std::string::npos)
        << strErr.substr(0, 500);
}

}  // namespace

namespace {

// What a save cut short by the end of the process left beside a file goes at the next start;
// nothing else is touched.
TEST_F(Settings, TheStartRemovesTemporaryFilesOfCutSaves) {
    // A left-over name is that of a file the bot saves, then ".tmp" and exactly six characters.
    // The names to keep each miss one part: another file's name, seven characters, or none after
    // ".tmp".
    const char* const kLeft[] = {"banfile.txt.tmpAbC123", "AccList.ini.tmpXyZ789",
                                 "options.dat.tmp000000"};
    const char* const kKept[] = {"other.txt.tmpAbC123", "banfile.txt.tmpLonger7", "banfile.txt.tmp",
                                 "notes.tmpAbC123"};
    for (const char* szName : kLeft) dir.WriteFile(szName, "half a save");
    for (const char* szName : kKept) dir.WriteFile(szName, "the operator's");
    // The clean-up is part of the full load done at the start; the single load functions used in
    // the other tests are not enough to show it.
    LoadOpts();
    for (const char* szName : kLeft) EXPECT_FALSE(dir.Exists(szName)) << szName;
    for (const char* szName : kKept) EXPECT_TRUE(dir.Exists(szName)) << szName;
}

}  // namespace
