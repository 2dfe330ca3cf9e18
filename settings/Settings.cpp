// The settings globals with their defaults, the one option-flag table and the one table of
// value settings; options.dat read through the bounds-checked reader and written as a whole
// image; the login host.
#include "settings/Settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "runtime/AtomicFile.h"
#include "runtime/ByteReader.h"
#include "runtime/IniFile.h"
#include "runtime/IniValue.h"
#include "runtime/LogSink.h"
#include "runtime/MyWinFuncs.h"
#include "runtime/Sinhro.h"
#include "settings/Console.h"
#include "settings/WorkDir.h"

// Keeps the bot's settings as globals and moves them between memory, options.dat, AccList.ini and
// the two bot text files. Two tables drive the work on options.dat, one for the switches and one
// for the values, and a setting given by name is looked up in the same rows. A load takes the
// flags first, then the values, then brings the times into a usable relation. A save starts from
// the bytes already on disk, lays the current settings over them and replaces the file as a whole.
// The login limit is shared with the roster through the hooks below, which may be null while there
// is no roster.
SettingsHooks settingsHooks = {};

namespace {

// The runtime's lines for the operator go to the console, system events also to the history
// when fSysHist asks for it (runtime/LogSink.h).
void RuntimeLine(const char* szLine, bool fSystemEvent) {
    // A runtime line that is no system event stays on the console alone, even with fSysHist on.
    // The flag is read for each line, so switching it counts from the next one.
    OutToConsole(szLine, fSystemEvent && fSysHist);
}

// An assignment cannot stand alone at namespace scope, so it rides in the initialiser of a bool,
// whose value carries no information. The hook is thus set during static initialisation; a static
// constructor of another source file may still run before it.
const bool fRuntimeLogsHere = (runtimeLogHooks.pfnLine = RuntimeLine, true);

}  // namespace

// The initial values of these flags repeat the default column of kOptionFlags, so that code
// running before a load or a reset sees the same state. Change both places together.
std::atomic<bool> fSavePass{false};
std::atomic<bool> fReconnect{true};
std::atomic<bool> fHist{true};
std::atomic<bool> fSysHist{false};
std::atomic<bool> fExtrim{false};
std::atomic<bool> fBot{true};
std::atomic<bool> fSayOut{true};
std::atomic<bool> fOutBan{true};
std::atomic<bool> fSayCmd{true};
std::atomic<bool> fUpdate{true};
std::atomic<bool> fSndErr{true};
std::atomic<bool> fBootEnter{false};
std::atomic<bool> fOutCmd{true};
std::atomic<bool> fHistCmd{true};
std::atomic<bool> fSaveWindowPos{true};
std::atomic<bool> fSaveWindowState{false};
std::atomic<bool> fEnter{false};
std::atomic<bool> fSendCmdBotOff{true};
std::atomic<bool> fModerExitEnable{true};
std::atomic<bool> fEnableModerBotOff{false};
std::atomic<bool> fOutOffline{true};
std::atomic<bool> fAutoAuth{false};
std::atomic<bool> fAskAuth{false};
std::atomic<bool> fAutoAdd{false};
std::atomic<bool> fEndMessage{true};
std::atomic<bool> fEndHello{true};
std::atomic<bool> fAutoBan{true};
std::atomic<bool> fShowTime{true};
std::atomic<bool> fMidSpeed{true};
std::atomic<bool> fHiSpeed{false};
std::atomic<bool> fRenameContacts{false};
std::atomic<bool> fShowNick{true};
std::atomic<bool> fShowAdmin{true};
// The one flag here without a row in kOptionFlags: it is neither loaded nor saved, cannot be set
// by name, and ResetSettings has to restore it by hand.
std::atomic<bool> fNightFormula{true};

// clang-format off
const OptionFlag kOptionFlags[] = {
    {"fSavePass", &fSavePass, 3, 7, false, "Password saving",
     "shown by the options report only"},
    {"fReconnect", &fReconnect, 3, 6, true, "Reconnect",
     "reconnect automatically after a lost connection"},
    {"fHist", &fHist, 3, 5, true, "Log", "chat text goes to the history file ChatHist.txt"},
    {"fSysHist", &fSysHist, 3, 4, false, "System log",
     "system messages go to the history file"},
    {"fExtrim", &fExtrim, 3, 3, false, "Extrim",
     "speed regime without the server's rate classes"},
    {"fBot", &fBot, 3, 2, true, "Chat-bot", "the chat-bot is on"},
    {"fSayOut", &fSayOut, 3, 1, true, "Notice on exit",
     "/out answers the member who leaves (\"You have left the chat.\")"},
    {"fOutBan", &fOutBan, 3, 0, true, "Messages from banned",
     "messages of banned senders are shown (off: dropped unseen)"},
    {"fSayCmd", &fSayCmd, 4, 7, true, "Notice",
     "notices: replies of administrative commands and refusals are sent"},
    {"fUpdate", &fUpdate, 4, 6, true, "Update contact list",
     "mirror the server-side contact list into the roster"},
    {"fSndErr", &fSndErr, 4, 5, true, nullptr, "pseudo commands: a slash word that is no command is chat text"},
    {"fBootEnter", &fBootEnter, 4, 4, false, nullptr, "connect at start"},
    {"fOutCmd", &fOutCmd, 4, 3, true, nullptr, "command texts are shown on the console"},
    {"fHistCmd", &fHistCmd, 4, 2, true, nullptr, "command texts go to the history file"},
    {"fSaveWindowPos", &fSaveWindowPos, 4, 1, true, nullptr,
     "read the window block and the folder name from options.dat"},
    {"fSaveWindowState", &fSaveWindowState, 4, 0, false, nullptr, "stored only"},
    {"fEnter", &fEnter, 5, 7, false, nullptr, "stored only"},
    {"fSendCmdBotOff", &fSendCmdBotOff, 5, 6, true, nullptr,
     "while the chat-bot is off, commands of users are relayed as chat text (off: dropped)"},
    {"fModerExitEnable", &fModerExitEnable, 5, 5, true, nullptr, "moderators may log out"},
    {"fEnableModerBotOff", &fEnableModerBotOff, 5, 4, false, nullptr,
     "moderators' commands work while the chat-bot is off"},
    {"fOutOffline", &fOutOffline, 5, 3, true, nullptr,
     "members who go offline leave the chat"},
    {"fAutoAuth", &fAutoAuth, 5, 2, false, nullptr, "senders not in the roster are authorised"},
    {"fAskAuth", &fAskAuth, 5, 1, false, nullptr, "grant authorisation requests automatically"},
    {"fAutoAdd", &fAutoAdd, 5, 0, false, nullptr,
     "add new users to the server-side contact list"},
    {"fEndMessage", &fEndMessage, 6, 7, true, nullptr,
     "the reply to strangers adds how to enter the chat"},
    {"fEndHello", &fEndHello, 6, 6, true, nullptr,
     "the welcome on entering adds the nickname and the words to leave and for help"},
    {"fAutoBan", &fAutoBan, 6, 5, true, nullptr, "failed logins count towards a ban"},
    {"fShowTime", &fShowTime, 6, 4, true, nullptr, "lines carry the time"},
    {"fMidSpeed", &fMidSpeed, 6, 3, true, nullptr, "middle speed regime (switched on when no speed flag is)"},
    {"fHiSpeed", &fHiSpeed, 6, 2, false, nullptr, "high speed regime"},
    {"fRenameContacts", &fRenameContacts, 6, 1, false, nullptr,
     "resolve nickname clashes of the server-side list"},
    {"fShowNick", &fShowNick, 6, 0, true, nullptr, "lines carry the sender's nickname"},
    {"fShowAdmin", &fShowAdmin, 7, 7, true, nullptr, "console lines of messages always show time and name"},
};
// clang-format on
const std::size_t kOptionFlagCount = sizeof kOptionFlags / sizeof kOptionFlags[0];

// The three times depend on one another: the wait for the keep-alive answer has to stay below the
// sending interval. ClampTimes restores that after a load, and SaveOptionsFile checks it again
// before writing.
std::atomic<uint16_t> nTimeReconnect{kDefaultTimeReconnect};
std::atomic<uint16_t> nTimeSndPing{kDefaultTimeSndPing};
std::atomic<uint16_t> nTimeWaitPing{kDefaultTimeWaitPing};
std::atomic<uint16_t> nUserLimit{kDefaultUserLimit};
// In this word and the two flood words 0 means "use the default" and is kept as 0, so the stored
// value and the value in effect can differ. Use SetupStageSeconds, FloodLines and FloodSeconds to
// get the latter.
std::atomic<uint16_t> nTimeSetup{0};
std::atomic<uint16_t> nFloodLines{0};
std::atomic<uint16_t> nFloodSeconds{0};

// Turns the stored word into the wait in effect without changing the word: a stored 5000 counts as
// kMaxTimeSetup here, while a save still writes 5000.
unsigned SetupStageSeconds() {
    // One read of the atomic, so that both tests and the result see the same value even if another
    // thread stores a new one in between.
    unsigned nValue = nTimeSetup;
    if (nValue == 0) return kDefaultTimeSetup;
    return nValue > kMaxTimeSetup ? kMaxTimeSetup : nValue;
}

// Any count other than 0 is taken as it stands, up to the word's own maximum of 65535.
unsigned FloodLines() {
    unsigned nValue = nFloodLines;
    return nValue == 0 ? kDefaultFloodLines : nValue;
}

// Lines and seconds are two separate atomics: a caller that reads both while they are being
// changed can get one old and one new value.
unsigned FloodSeconds() {
    unsigned nValue = nFloodSeconds;
    return nValue == 0 ? kDefaultFloodSeconds : nValue;
}

// Both passwords are filled with a capacity of kMaxPasswordLength + 1, and a zero first byte means
// unset; ResetValue and ReadPassword clear them in just that way.
SecretText szAdminPassword;
SecretText szModerPassword;
String strFolderName;
String strSkinName;
// Plain words that are carried between options.dat and memory; kWindowBlock gives their order in
// the file.
uint16_t nWindowX, nWindowY, nWindowW, nWindowH, nWindowDW, nWindowDH, nWindowState;
// The extra byte in this and the next array is for the terminating zero, which CopyText writes
// even when it has to cut the text.
char szBotInfo[kMaxBotTextLength + 1];
char szBotHelo[kMaxBotTextLength + 1];
// This address and the port below hold until LoadLoginHost or ResetSettings replaces them; both
// functions set the two together.
char szLoginHost[kMaxLoginHostLength + 1] = "127.0.0.1";
std::atomic<OutCharset> ocOutCharset{OutCharset::kUcs2};
std::atomic<LoginMethod> lmLoginMethod{LoginMethod::kRoasted};
// Five digits are the longest port ParseLoginHost lets through, so eight bytes hold it with its
// zero.
char szLoginPort[8] = "5190";

namespace {
// These words sit where older files keep reserved bytes (ValueKind::kKnownWord).
std::atomic<bool> fSetupTimeKnown{false};
// A known mark turns true when the loaded file was long enough to hold the word, or when SetValue
// stores one. While it is false, SaveValue leaves the word's bytes in the image alone.
std::atomic<bool> fFloodLinesKnown{false};
std::atomic<bool> fFloodSecondsKnown{false};

// Goes into SetValue's message right after "a number", hence the leading blank: "expected a number
// of seconds from 0 to 65535".
constexpr const char* kSeconds = " of seconds";
// Three words of two bytes each end at kOptTimes + 6. A file that stops inside the block, say
// after the first word, gives the defaults for all three instead of a mix of read and default
// times.
constexpr std::size_t kTimesPresentFrom = kOptTimes + 6;  // the three times are read together

// Builds the row of a two-byte number and fills the columns for text and secrets with null. The
// pointers passed in may be null too: nLoginLimit has no lpWord, because its value is reached
// through CurrentLoginLimit. Code that uses a row must look at its kind before it follows a
// pointer.
constexpr ValueSetting Number(const char* szName, ValueKind kind, std::size_t nOffset,
                              std::size_t nPresentFrom, uint16_t nDefault, const char* szUnit,
                              std::atomic<uint16_t>* lpWord, std::atomic<bool>* lpKnown,
                              unsigned (*pfnInEffect)(), const char* szAbout) {
    // The 2 is the size of the field in bytes and 0xFFFF the largest value it can hold. SetValue
    // takes the latter as its range check, so its cast to uint16_t loses nothing.
    return {szName, kind,   nOffset, 2,           nPresentFrom, nDefault, nullptr, 0xFFFF,
            szUnit, lpWord, lpKnown, pfnInEffect, nullptr,      nullptr,  szAbout};
}
}  // namespace

// The present-from column is the file size from which a field counts as stored. For a single
// number that is the end of its word; for the text rows it is the end of the length prefix, and
// the characters behind it are checked when they are read.
const ValueSetting kValueSettings[] = {
    Number("nTimeReconnect", ValueKind::kWord, kOptTimes, kTimesPresentFrom, kDefaultTimeReconnect,
           kSeconds, &nTimeReconnect, nullptr, nullptr,
           "seconds before reconnecting after a failure: 1 to 65535"),
    Number("nTimeSndPing", ValueKind::kWord, kOptTimes + 2, kTimesPresentFrom, kDefaultTimeSndPing,
           kSeconds, &nTimeSndPing, nullptr, nullptr,
           "keep-alive interval in seconds: 2 to 65535, above nTimeWaitPing"),
    Number("nTimeWaitPing", ValueKind::kWord, kOptTimes + 4, kTimesPresentFrom,
           kDefaultTimeWaitPing, kSeconds, &nTimeWaitPing, nullptr, nullptr,
           "seconds to wait for the keep-alive answer: 1 to 65534, below nTimeSndPing"),
    Number("nUserLimit", ValueKind::kWord, kOptUserLimit, kOptUserLimit + 2, kDefaultUserLimit, "",
           &nUserLimit, nullptr, nullptr, "user limit of the chat"),
    Number("nLoginLimit", ValueKind::kLoginLimit, kOptLoginLimit, kOptLoginLimit + 2,
           kDefaultLoginLimit, "", nullptr, nullptr, nullptr, "failed logins that ban a contact"),
    {"strFolderName", ValueKind::kLetters, kOptFolderName, 2 + kMaxFolderNameLength,
     kOptFolderName + 2, 0, kDefaultFolderName, kMaxFolderNameLength, "", nullptr, nullptr, nullptr,
     &strFolderName, nullptr, "server-side list group for new contacts: 1 to 31 ASCII letters"},
    {"szAdminPassword", ValueKind::kPassword, kOptAdminPassword, 1 + kMaxPasswordLength,
     kOptAdminPassword + 1, 0, "", kMaxPasswordLength, "", nullptr, nullptr, nullptr, nullptr,
     &szAdminPassword, "administrator password, at most 31 characters; empty = unset"},
    {"szModerPassword", ValueKind::kPassword, kOptModerPassword, 1 + kMaxPasswordLength,
     kOptModerPassword + 1, 0, "", kMaxPasswordLength, "", nullptr, nullptr, nullptr, nullptr,
     &szModerPassword, "moderator password, at most 31 characters; empty = unset"},
    Number(
        "nTimeSetup", ValueKind::kKnownWord, kOptSetupTime, kOptSetupTime + 2, 0, "", &nTimeSetup,
        &fSetupTimeKnown, SetupStageSeconds,
        "seconds each set-up stage may wait for the server (0: the default; above 600 counts as 600)"),
    Number("nFloodLines", ValueKind::kKnownWord, kOptFloodLines, kOptFloodLines + 2, 0, "",
           &nFloodLines, &fFloodLinesKnown, FloodLines,
           "chat lines a member may say within nFloodSeconds (0: the default)"),
    Number("nFloodSeconds", ValueKind::kKnownWord, kOptFloodSeconds, kOptFloodSeconds + 2, 0, "",
           &nFloodSeconds, &fFloodSecondsKnown, FloodSeconds,
           "the flood limit's interval in seconds (0: the default)"),
};
const std::size_t kValueSettingCount = sizeof kValueSettings / sizeof kValueSettings[0];

// The match is exact and case-sensitive, and an unknown name gives null. szName goes straight into
// strcmp, so it must not be null. The result points into the static table and is never to be
// freed.
const ValueSetting* FindValueSetting(const char* szName) {
    for (const ValueSetting& row : kValueSettings) {
        if (std::strcmp(row.szName, szName) == 0) {
            return &row;
        }
    }
    return nullptr;
}

namespace {

// The login limit while no roster exists (the vorbel tool).
uint16_t nLoginLimitSetting = kDefaultLoginLimit;

// Entry i is read from and written to kOptWindowBlock + 2 * i, so another order here would swap
// the values of existing files. The list needs kOptWindowWords entries, the bound of both loops
// that use it.
uint16_t* const kWindowBlock[] = {&nWindowX,  &nWindowY,  &nWindowW,    &nWindowH,
                                  &nWindowDW, &nWindowDH, &nWindowState};

// A file the start-up could not hold whole (a read error, or a bot text over its limit) is
// never written back: the save would cut it to what the bot holds.
bool fBotInfoHeld = false;
bool fBotHeloHeld = false;

// Every read of options.dat goes through the bounds-checked reader: a field the file does
// not hold reads as zero bytes, and nothing is read past the bytes read.
ByteReader FileReader(const std::string& strData) {
    return ByteReader(reinterpret_cast<const unsigned char*>(strData.data()), strData.size());
}

// The reader is taken by value: Seek moves the copy, and the caller's reader stays where it was,
// so fields can be read in any order. A missing byte and a stored 0 look alike here, which is why
// the rows carry a present-from size.
uint8_t ByteAt(ByteReader file, std::size_t nOffset) {
    unsigned char nValue = 0;
    return file.Seek(nOffset) && file.ReadBYTE(&nValue) ? nValue : 0;
}

// Low byte first: the bytes 0x2C 0x01 give 0x012C, that is 300. If the data ended after 0x2C, the
// result would be 44; for the number rows the present-from size keeps such half words out.
uint16_t WordAt(ByteReader file, std::size_t nOffset) {
    return static_cast<uint16_t>(ByteAt(file, nOffset) | (ByteAt(file, nOffset + 1) << 8));
}

// Up to nLength bytes from nOffset, fewer at the end of the data or at a zero byte.
String TextAt(ByteReader file, std::size_t nOffset, std::size_t nLength) {
    // The text may be a role password, hence a WipedString and not a plain std::string as the
    // working buffer.
    WipedString strText;
    unsigned char c = 0;
    if (file.Seek(nOffset)) {
        // The length is tested before the read, so no byte beyond nLength is taken. A zero byte
        // ends the text early, and LoadValue notices that by comparing the length it gets with the
        // length it asked for.
        while (strText.size() < nLength && file.ReadBYTE(&c) && c != '\0') {
            strText += static_cast<char>(c);
        }
    }
    return String(strText.c_str());
}

// An offset past the end makes the image grow, with zero bytes in the gap, so the writers need not
// size it first. Bytes behind the offset stay as they are.
void PutByte(std::string& strImage, std::size_t nOffset, uint8_t nValue) {
    if (strImage.size() <= nOffset) {
        strImage.resize(nOffset + 1, '\0');
    }
    strImage[nOffset] = static_cast<char>(nValue);
}

// The counterpart of WordAt: 300 goes out as 0x2C, then 0x01, whatever the byte order of the
// machine.
void PutWord(std::string& strImage, std::size_t nOffset, uint16_t nValue) {
    PutByte(strImage, nOffset, static_cast<uint8_t>(nValue & 0xFF));
    PutByte(strImage, nOffset + 1, static_cast<uint8_t>(nValue >> 8));
}

// Copies exactly nLength bytes, looks for no zero and adds none: the caller must not give a length
// above what lpBytes holds.
void PutBytes(std::string& strImage, std::size_t nOffset, const char* lpBytes,
              std::size_t nLength) {
    for (std::size_t i = 0; i < nLength; ++i) {
        PutByte(strImage, nOffset + i, static_cast<uint8_t>(lpBytes[i]));
    }
}

// A longer source is cut to nCapacity - 1 characters; strncpy adds no zero in that case, so the
// last byte is set here. For a shorter source strncpy fills the rest of the target with zeros,
// which also clears the tail of a longer old password. nCapacity must be at least 1.
void CopyText(char* szTarget, std::size_t nCapacity, const char* szSource) {
    std::strncpy(szTarget, szSource, nCapacity - 1);
    szTarget[nCapacity - 1] = '\0';
}

// An empty text passes, as the loop finds nothing to refuse: callers test for emptiness
// themselves. The ranges are spelled out because isalpha would depend on the locale.
bool IsAsciiLetters(const String& strText) {
    for (const char* lpChar = strText.c_str(); *lpChar; ++lpChar) {
        char c = *lpChar;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
            return false;
        }
    }
    return true;
}

// options.dat holds the role passwords: a buffer of its bytes is wiped before it is freed.
class WipeAtEnd {
public:
    // Holds a reference to the caller's string, so the guard must be declared after that string:
    // it is then destroyed first, while the buffer still exists.
    explicit WipeAtEnd(std::string& strBytes) : strData(strBytes) {}
    // Covers the capacity and not just the size, so that characters left behind by a text that
    // became shorter are wiped too.
    ~WipeAtEnd() { WipeMemory(&strData[0], strData.capacity()); }
    WipeAtEnd(const WipeAtEnd&) = delete;
    WipeAtEnd& operator=(const WipeAtEnd&) = delete;

private:
    std::string& strData;
};

// The password block: a length byte, then the characters; the unused rest of the 31 bytes
// is cleared so that an old, longer password does not stay in the file.
void PutPassword(std::string& strImage, std::size_t nOffset, const char* szPassword) {
    // A password over the limit is cut, and the length byte then gives the cut length, so prefix
    // and characters agree.
    std::size_t nLength = std::strlen(szPassword);
    if (nLength > kMaxPasswordLength) {
        nLength = kMaxPasswordLength;
    }
    PutByte(strImage, nOffset, static_cast<uint8_t>(nLength));
    // With a password of 5 characters the length byte is 5, then come the 5 characters and 26 zero
    // bytes.
    for (std::size_t i = 0; i < kMaxPasswordLength; ++i) {
        PutByte(strImage, nOffset + 1 + i, i < nLength ? szPassword[i] : 0);
    }
}

void ReadPassword(const ByteReader& file, std::size_t nOffset, char* szTarget) {
    // Cleared before anything is read, so that each early way out leaves the password unset.
    szTarget[0] = '\0';
    std::size_t nLength = ByteAt(file, nOffset);
    // A length byte such as 200 cannot come from PutPassword, so the field is refused as a whole
    // and not cut to 31 characters.
    if (nLength > kMaxPasswordLength) {
        return;
    }
    CopyText(szTarget, kMaxPasswordLength + 1, TextAt(file, nOffset + 1, nLength).c_str());
}

void WriteFlags(std::string& strImage) {
    PutByte(strImage, 0, 0);
    PutByte(strImage, 1, 'P');
    PutByte(strImage, 2, 'T');
    // The loop below only sets bits, so the five flag bytes have to start at zero; otherwise a
    // flag that was switched off would keep its old 1 from the file.
    for (std::size_t nByte = 3; nByte <= 7; ++nByte) {
        PutByte(strImage, nByte, 0);
    }
    // Each flag that is on adds its bit to its byte. With just fReconnect (byte 3, bit 6) and fBot
    // (byte 3, bit 2) on, byte 3 becomes 0x40 | 0x04 = 0x44.
    for (const OptionFlag& flag : kOptionFlags) {
        if (flag.lpFlag->load()) {
            PutByte(strImage, flag.nByte,
                    static_cast<uint8_t>(static_cast<uint8_t>(strImage[flag.nByte]) |
                                         (1u << flag.nBit)));
        }
    }
}

// Separate from the flags and values so that SaveWindowBlock can store the window words alone.
void WriteWindowBlock(std::string& strImage) {
    for (std::size_t i = 0; i < kOptWindowWords; ++i) {
        PutWord(strImage, kOptWindowBlock + 2 * i, *kWindowBlock[i]);
    }
}

// ---- One value setting by its row ----------------------------------------------------------

void PutLetters(std::string& strImage, std::size_t nOffset, const char* szText,
                std::size_t nLength) {
    PutWord(strImage, nOffset, static_cast<uint16_t>(nLength));
    PutBytes(strImage, nOffset + 2, szText, nLength);
}

// What a new options.dat holds: passwords unset, reserved words zero.
void PutDefault(const ValueSetting& row, std::string& strImage) {
    // Meant for an image that is all zero bytes so far: the kinds without a write below rely on
    // that for their unset state.
    switch (row.kind) {
    case ValueKind::kWord:
    case ValueKind::kLoginLimit: PutWord(strImage, row.nOffset, row.nDefault); break;
    case ValueKind::kLetters:
        PutLetters(strImage, row.nOffset, row.szDefault, std::strlen(row.szDefault));
        break;
    case ValueKind::kKnownWord:
    case ValueKind::kPassword: break;
    }
}

// Works in memory alone; no file is touched.
void ResetValue(const ValueSetting& row) {
    switch (row.kind) {
    case ValueKind::kWord: *row.lpWord = row.nDefault; break;
    case ValueKind::kKnownWord:
        *row.lpWord = 0;
        *row.lpKnown = false;
        break;
    // Sets the stored copy only. A roster's own limit, reached through the hooks, is left as it
    // is.
    case ValueKind::kLoginLimit: nLoginLimitSetting = row.nDefault; break;
    case ValueKind::kLetters: *row.lpText = row.szDefault; break;
    case ValueKind::kPassword: (*row.lpSecret)[0] = '\0'; break;
    }
}

// A file shorter than the row's nPresentFrom leaves the setting at its default (the login
// limit: as the roster has it).
void LoadValue(const ValueSetting& row, const ByteReader& file, std::size_t nSize) {
    // The size has to decide this, because a field past the end would read as 0 and not as the
    // row's default.
    bool fPresent = nSize >= row.nPresentFrom;
    switch (row.kind) {
    case ValueKind::kWord: *row.lpWord = fPresent ? WordAt(file, row.nOffset) : row.nDefault; break;
    case ValueKind::kKnownWord:
        // Kept as read (bytes an older file held there come back unchanged on save); the
        // values in effect are checked where they are used.
        *row.lpKnown = fPresent;
        *row.lpWord = fPresent ? WordAt(file, row.nOffset) : 0;
        break;
    case ValueKind::kLoginLimit:
        if (fPresent) {
            SetCurrentLoginLimit(WordAt(file, row.nOffset));
        }
        break;
    case ValueKind::kLetters: {
        *row.lpText = row.szDefault;
        // The default name is already in place, so from here on each refusal can simply leave.
        if (!fSaveWindowPos || !fPresent) {
            break;
        }
        // The load has always taken one letter more than a save writes.
        std::size_t nLength = WordAt(file, row.nOffset);
        // The length prefix counts only if it lies in range and that many bytes really follow. The
        // subtraction cannot wrap: fPresent means that nSize is at least nOffset + 2. A prefix of
        // 8 with 5 bytes left is refused.
        if (nLength >= 1 && nLength <= row.nMax + 1u && nSize - (row.nOffset + 2) >= nLength) {
            String strText = TextAt(file, row.nOffset + 2, nLength);
            // A shorter text than asked for means a zero byte inside the stated length; such a
            // name is refused and not shortened.
            if (strText.Length() == nLength && IsAsciiLetters(strText)) {
                *row.lpText = strText;
            }
        }
        break;
    }
    // Needs no fPresent: past the end of the file the length byte reads as 0, which leaves the
    // password unset.
    case ValueKind::kPassword: ReadPassword(file, row.nOffset, *row.lpSecret); break;
    }
}

// The counterpart of LoadValue. What it skips keeps the bytes that CurrentImage put into the
// image.
void SaveValue(const ValueSetting& row, std::string& strImage) {
    switch (row.kind) {
    case ValueKind::kWord: PutWord(strImage, row.nOffset, *row.lpWord); break;
    case ValueKind::kKnownWord:
        // An unknown word was neither in the loaded file nor set since, so there is nothing of its
        // own to write.
        if (*row.lpKnown) {
            PutWord(strImage, row.nOffset, *row.lpWord);
        }
        break;
    // Asks for the limit in effect and not for the stored copy, as the roster may hold another one
    // by now.
    case ValueKind::kLoginLimit: PutWord(strImage, row.nOffset, CurrentLoginLimit()); break;
    case ValueKind::kLetters:
        // A name the load would refuse is not written: the file keeps the one it has.
        if (row.lpText->Length() >= 1 && row.lpText->Length() <= row.nMax) {
            PutLetters(strImage, row.nOffset, row.lpText->c_str(), row.lpText->Length());
        }
        break;
    case ValueKind::kPassword: PutPassword(strImage, row.nOffset, *row.lpSecret); break;
    }
}

// The old file's bytes over a complete default image, so that whatever is not written keeps
// its old value, or the default when the file was missing or short. fWhole false: the old
// file could not be read whole, and writing the image would cut it.
std::string CurrentImage(bool& fWhole) {
    unsigned char abDefault[kOptionsFileSize];
    BuildDefaultOptionsFile(abDefault);
    std::string strImage(reinterpret_cast<const char*>(abDefault), kOptionsFileSize);
    std::string strOld;
    WipeAtEnd wipeOld(strOld);
    WholeRead eRead = ReadFileWhole(WorkPath(kOptionsFileName), strOld);
    // Only a failed read forbids the save. When no old bytes were read for another reason, the
    // default image stands and may be written.
    fWhole = eRead != WholeRead::kFailed;
    if (eRead == WholeRead::kRead) {
        // A file longer than kOptionsFileSize extends the image, so that its tail is written back.
        // A shorter one replaces just the front and leaves the defaults behind it.
        if (strOld.size() > strImage.size()) {
            strImage.resize(strOld.size(), '\0');
        }
        strImage.replace(0, strOld.size(), strOld);
    }
    return strImage;
}

bool WriteImage(const std::string& strImage) {
    return WriteFileAtomic(WorkPath(kOptionsFileName), strImage.data(), strImage.size(),
                           kSecretFileMode);
}

bool WriteText(const char* szFileName, const char* szText, bool fHeld) {
    // A file left alone counts as success: the operator is told by a line on the console, and the
    // caller sees false only when a write failed.
    if (fHeld) {
        String strLine;
        strLine.sprintf("Settings: %s holds more than the bot's %u bytes of text; the file is "
                        "left as it is",
                        szFileName, static_cast<unsigned>(kMaxBotTextLength));
        OutToConsole(strLine, false);
        return true;
    }
    return WriteFileAtomic(WorkPath(szFileName), szText, std::strlen(szText), 0);
}

// fHeld: the file holds more than the text the bot keeps (over the limit, or a zero byte).
void ReadText(const char* szFileName, const char* szDefault, char* szTarget, bool& fHeld) {
    std::string strText;
    fHeld = false;
    // Room for one byte more than the limit lets the size test below tell a text of exactly the
    // limit from one that goes beyond it.
    if (!ReadFileBounded(WorkPath(szFileName), kMaxBotTextLength + 1, strText)) {
        CopyText(szTarget, kMaxBotTextLength + 1, szDefault);
        return;
    }
    // The text is kept as a C string: of a file with "ab", a zero byte and "cd" the bot would hold
    // just "ab", and writing that back would lose the rest. So a zero byte marks the file as held
    // as well.
    fHeld = strText.size() > kMaxBotTextLength || std::memchr(strText.data(), '\0', strText.size());
    CopyText(szTarget, kMaxBotTextLength + 1, strText.substr(0, kMaxBotTextLength).c_str());
}

// Takes any char, also a negative one, for which isdigit would be undefined.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// SetSettingByName asks here first, so a name must not stand in both tables: the row among the
// values would never be reached.
const OptionFlag* FindOptionFlag(const char* szName) {
    for (const OptionFlag& flag : kOptionFlags) {
        if (std::strcmp(flag.szName, szName) == 0) {
            return &flag;
        }
    }
    return nullptr;
}

// The stored limit is only the starting value; when the hook is set, it may overwrite the local
// copy with the roster's.
uint16_t CurrentLoginLimit() {
    uint16_t nLimit = nLoginLimitSetting;
    if (settingsHooks.pfnRosterLoginLimit) {
        settingsHooks.pfnRosterLoginLimit(&nLimit);
    }
    return nLimit;
}

// Stores the limit here as well as in the roster, so that CurrentLoginLimit has an answer even
// without a hook.
void SetCurrentLoginLimit(uint16_t nLimit) {
    nLoginLimitSetting = nLimit;
    if (settingsHooks.pfnSetRosterLoginLimit) {
        settingsHooks.pfnSetRosterLoginLimit(nLimit);
    }
}

// Splits at the first colon; without one the default port applies. Both outputs are written on
// success alone, so a caller can preset them with its fallback. A numeric IPv6 address is refused,
// because its further colons land in the port part.
bool ParseLoginHost(const char* szValue, String& strHost, String& strPort) {
    std::string strText = szValue ? szValue : "";
    std::string strHostPart = strText;
    std::string strPortPart = kDefaultLoginPort;
    std::size_t nColon = strText.find(':');
    if (nColon != std::string::npos) {
        strHostPart = strText.substr(0, nColon);
        strPortPart = strText.substr(nColon + 1);
        // Five characters at most keep strtol far from overflow. Leading zeros count as
        // characters: "05190" passes, "005190" does not.
        if (strPortPart.empty() || strPortPart.size() > 5) {
            return false;
        }
        // strtol would accept blanks or a sign before the digits, so a port such as "+80" has to
        // be refused here.
        for (char c : strPortPart) {
            if (!IsDigit(c)) {
                return false;
            }
        }
        long nPort = std::strtol(strPortPart.c_str(), nullptr, 10);
        if (nPort < 1 || nPort > 65535) {
            return false;
        }
        // The way through the number drops leading zeros: "00080" becomes "80".
        strPortPart = std::to_string(nPort);
    }
    // Too long a name is refused and not cut, since a cut name would be another host. What passes
    // fits into szLoginHost with its zero.
    if (strHostPart.empty() || strHostPart.size() > kMaxLoginHostLength) {
        return false;
    }
    for (char c : strHostPart) {
        // Refuses blanks and control characters. Without the cast a byte from 0x80 up could be
        // negative where char is signed, and would be refused along with them.
        if (static_cast<unsigned char>(c) <= 0x20 || c == ':') {
            return false;
        }
    }
    strHost = strHostPart.c_str();
    strPort = strPortPart.c_str();
    return true;
}

void BuildDefaultOptionsFile(unsigned char (&abFile)[kOptionsFileSize]) {
    std::memset(abFile, 0, sizeof abFile);
    std::string strImage(kOptionsFileSize, '\0');
    PutByte(strImage, 1, 'P');
    PutByte(strImage, 2, 'T');
    // Byte 3 of the default file shows the result: fReconnect, fHist, fBot, fSayOut and fOutBan
    // are on, which gives 0x40 + 0x20 + 0x04 + 0x02 + 0x01 = 0x67.
    for (const OptionFlag& flag : kOptionFlags) {
        if (flag.fDefault) {
            PutByte(strImage, flag.nByte,
                    static_cast<uint8_t>(static_cast<uint8_t>(strImage[flag.nByte]) |
                                         (1u << flag.nBit)));
        }
    }
    for (const ValueSetting& row : kValueSettings) {
        PutDefault(row, strImage);
    }
    // The skin name has no row in kValueSettings, so the default image, the reset, the load and
    // the save each handle it separately.
    PutLetters(strImage, kOptSkinName, kDefaultSkinName, std::strlen(kDefaultSkinName));
    std::memcpy(abFile, strImage.data(), kOptionsFileSize);
}

void ResetSettings() {
    fBotInfoHeld = false;
    fBotHeloHeld = false;
    for (const OptionFlag& flag : kOptionFlags) {
        flag.lpFlag->store(flag.fDefault);
    }
    fNightFormula = true;
    for (const ValueSetting& row : kValueSettings) {
        ResetValue(row);
    }
    strSkinName = kDefaultSkinName;
    for (uint16_t* lpValue : kWindowBlock) {
        *lpValue = 0;
    }
    CopyText(szBotInfo, sizeof szBotInfo, kDefaultBotInfo);
    CopyText(szBotHelo, sizeof szBotHelo, kDefaultBotHelo);
    CopyText(szLoginHost, sizeof szLoginHost, kDefaultLoginHost);
    ocOutCharset = OutCharset::kUcs2;
    lmLoginMethod = LoginMethod::kRoasted;
    CopyText(szLoginPort, sizeof szLoginPort, kDefaultLoginPort);
}

// The order of the steps matters, as each works on the result of the one before. A sending
// interval of 60 with a wait of 0 first gets a wait of 120 and then, as that is not below 60, one
// of 59. An interval of 0 replaces both numbers, even a usable wait.
void ClampTimes() {
    if (nTimeSndPing == 0) {
        nTimeSndPing = 180;
        nTimeWaitPing = 120;
    }
    if (nTimeWaitPing == 0) {
        nTimeWaitPing = 120;
    }
    if (nTimeWaitPing >= nTimeSndPing) {
        nTimeWaitPing = static_cast<uint16_t>(nTimeSndPing > 0 ? nTimeSndPing - 1 : 0);
    }
    // The 30 here, like the 180 above, is quoted in the messages of TimesChangedOnLoad; change
    // them together.
    if (nTimeReconnect == 0) {
        nTimeReconnect = 30;
    }
}

// High speed wins when both flags are on. With neither, as when fExtrim alone is on, the caller
// gets its own level back.
RateLevelType SpeedLevelType(RateLevelType nCurrent) {
    if (fHiSpeed) {
        return kLevelHiSpeed;
    }
    if (fMidSpeed) {
        return kLevelMidSpeed;
    }
    return nCurrent;
}

void LoadOptionsFile() {
    std::string strData;
    WipeAtEnd wipeData(strData);
    // No readable file is no error: the bytes are dropped, and the empty data leads to the
    // defaults in the steps below.
    if (!ReadFileBounded(WorkPath(kOptionsFileName), kOptionsReadLimit, strData)) {
        strData.clear();
    }
    // The file's bytes, passwords among them, have just been read by way of the stack, so it is
    // wiped before the work goes on.
    WipeStack();
    ByteReader file = FileReader(strData);
    std::size_t nSize = strData.size();

    // Without the two mark bytes the flag bytes are not used and each flag takes its default. The
    // value rows do not depend on the mark: they go by the size of the file alone.
    bool fHeader = nSize >= 3 && ByteAt(file, 1) == 'P' && ByteAt(file, 2) == 'T';
    // In a file that has the mark but ends early, the flags past its end read as off, since ByteAt
    // answers 0 there; the default column does not apply to them.
    for (const OptionFlag& flag : kOptionFlags) {
        flag.lpFlag->store(fHeader ? ((ByteAt(file, flag.nByte) >> flag.nBit) & 1) != 0
                                   : flag.fDefault);
    }
    // With no speed flag on, SpeedLevelType would just keep the level it is given, so one regime
    // is chosen here.
    if (!fExtrim && !fMidSpeed && !fHiSpeed) {
        fMidSpeed = true;
    }

    // The flags come first: whether the folder name is read depends on one.
    for (const ValueSetting& row : kValueSettings) {
        LoadValue(row, file, nSize);
    }
    // Has to wait until all rows are loaded, because it compares the times with one another.
    ClampTimes();

    // When the block is not read, the window words keep what they held before; they get no default
    // here.
    if (fSaveWindowPos && nSize >= kOptWindowBlockPresentFrom) {
        for (std::size_t i = 0; i < kOptWindowWords; ++i) {
            *kWindowBlock[i] = WordAt(file, kOptWindowBlock + 2 * i);
        }
    }

    // Emptied first, so that a short file and a stored length of 0 both end in the default name
    // below.
    strSkinName = "";
    if (nSize >= kOptSkinNamePresentFrom) {
        // Only the low byte of the stored length counts: 0x0105 gives 5. Unlike the folder name,
        // too long a skin name is cut and not refused, and its characters are not checked.
        std::size_t nLength = WordAt(file, kOptSkinName) & 0xFF;
        if (nLength > kMaxSkinNameLength) {
            nLength = kMaxSkinNameLength;
        }
        strSkinName = TextAt(file, kOptSkinName + 2, nLength);
    }
    if (strSkinName.IsEmpty()) {
        strSkinName = kDefaultSkinName;
    }
}

void LoadBotTexts() {
    // Besides the text, each call records whether its file may be written back. SaveBotTexts
    // relies on those marks and on the arrays, so the texts have to be loaded before they are
    // saved.
    ReadText(kBotInfoFileName, kDefaultBotInfo, szBotInfo, fBotInfoHeld);
    ReadText(kBotHelloFileName, kDefaultBotHelo, szBotHelo, fBotHeloHeld);
}

// One of the words of a [User] setting (any case); a missing value gives the table's first
// word, a wrong one says so on the console and gives it too.
template <std::size_t N>
static int ReadWordSetting(const String& strValue, const char* szKey,
                           const SettingWord (&table)[N]) {
    if (strValue.IsEmpty()) return table[0].nValue;
    for (const SettingWord& word : table)
        if (strcasecmp(strValue.c_str(), word.szWord) == 0) return word.nValue;
    // Joins the accepted words for the message, in the form "first or second".
    String strWords;
    for (const SettingWord& word : table) {
        if (!strWords.IsEmpty()) strWords += " or ";
        strWords += word.szWord;
    }
    String strLine;
    strLine.sprintf("Settings: %s \"%s\" in AccList.ini is not %s; using %s", szKey,
                    strValue.c_str(), strWords.c_str(), table[0].szWord);
    OutToConsole(strLine, false);
    return table[0].nValue;
}

void LoadLoginHost() {
    String strValue, strCharset, strLogin;
    {
        // The lock covers reading the file only. The three values are checked after it is
        // released, so the messages about wrong values are not written while other threads wait
        // for the file.
        NamedLockGuard iniGuard(hSemIniFile);
        TMemIniFile ini(WorkPath(kContactsFileName));
        ReportDamagedLines(ini, kContactsFileName);
        strValue = ini.ReadString(kIniUser, kIniUserHost, "");
        strCharset = ini.ReadString(kIniUser, kIniUserCharset, "");
        strLogin = ini.ReadString(kIniUser, kIniUserLogin, "");
    }
    ocOutCharset = static_cast<OutCharset>(
        ReadWordSetting(strCharset, kIniUserCharset, kCharsetWords));
    lmLoginMethod = static_cast<LoginMethod>(ReadWordSetting(strLogin, kIniUserLogin, kLoginWords));
    String strHost = kDefaultLoginHost;
    String strPort = kDefaultLoginPort;
    // A missing host is no mistake and gives no message. The presets above then stay, just as they
    // do after a refused value.
    if (!strValue.IsEmpty() && !ParseLoginHost(strValue.c_str(), strHost, strPort)) {
        String strLine;
        strLine.sprintf("Settings: the login host \"%s\" in AccList.ini is not host or "
                        "host:port; using %s:%s",
                        strValue.c_str(), kDefaultLoginHost, kDefaultLoginPort);
        OutToConsole(strLine, false);
    }
    CopyText(szLoginHost, sizeof szLoginHost, strHost.c_str());
    CopyText(szLoginPort, sizeof szLoginPort, strPort.c_str());
}

// Repeats the check of LoadLoginHost but changes no setting and prints nothing: the text goes back
// to the caller and is empty when the host is missing or well formed.
String LoginHostWarning() {
    String strValue;
    {
        NamedLockGuard iniGuard(hSemIniFile);
        TMemIniFile ini(WorkPath(kContactsFileName));
        strValue = ini.ReadString(kIniUser, kIniUserHost, "");
    }
    String strHost, strPort, strWarning;
    if (!strValue.IsEmpty() && !ParseLoginHost(strValue.c_str(), strHost, strPort)) {
        strWarning.sprintf("Host=%s is not host or host:port (a port from 1 to 65535): the bot "
                           "uses %s:%s instead",
                           strValue.c_str(), kDefaultLoginHost, kDefaultLoginPort);
    }
    return strWarning;
}

void ReadOwnAccount(String& strUIN, String& strNick) {
    // Declared before the ini object, so that the object is destroyed first and the lock is let go
    // after it.
    NamedLockGuard iniGuard(hSemIniFile);
    TMemIniFile ini(WorkPath(kContactsFileName));
    strUIN = ini.ReadString(kIniUser, kIniUserUIN, "");
    strNick = ini.ReadString(kIniUser, kIniUserName, "");
    // Only the nickname has a fallback. An empty UIN is handed back as it is, for the caller to
    // notice.
    if (strNick.IsEmpty()) {
        strNick = kDefaultOwnNick;
    }
}

// Read from the file on each call and not kept in a global here; an empty result means that no
// password is set.
String ReadOwnPassword() {
    NamedLockGuard iniGuard(hSemIniFile);
    TMemIniFile ini(WorkPath(kContactsFileName));
    return ini.ReadString(kIniUser, kIniUserPass, "");
}

// Call it with at least one argument true: with both false it would speak of the password.
String MissingAccountText(bool fNoUIN, bool fNoPassword) {
    std::string strWhat = fNoUIN && fNoPassword ? "own UIN and its password are"
                          : fNoUIN              ? "own UIN is"
                                                : "password is";
    std::string strKeys = fNoUIN && fNoPassword ? "UIN= and Pass=" : fNoUIN ? "UIN=" : "Pass=";
    std::string strFile = WorkPath(kContactsFileName).c_str();
    char szDir[4096];
    // A relative path is completed with the working directory, so that the operator sees where the
    // file really is. If getcwd fails, the relative path is shown.
    if (strFile[0] != '/' && getcwd(szDir, sizeof szDir)) {
        strFile = std::string(szDir) + "/" + strFile;
    }
    std::string strText = "The bot's " + strWhat + " not set: fill " + strKeys +
                          " in section [User] of " + strFile + ", then start the bot again.";
    return String(strText.c_str());
}

// Since the image starts from the bytes on disk, changes to flags and values that have not been
// saved yet stay out of the file.
bool SaveWindowBlock() {
    bool fWhole = true;
    std::string strImage = CurrentImage(fWhole);
    // CurrentImage hands the image out unwiped, so its caller has to set up the guard.
    WipeAtEnd wipeImage(strImage);
    WriteWindowBlock(strImage);
    // The order of the operands keeps WriteImage from running when the old file could not be read
    // whole.
    bool fOk = fWhole && WriteImage(strImage);
    WipeStack();
    if (!fOk) {
        MessageBox(nullptr, "Unable to save the options. The options.dat file is unavailable.",
                   kErrorCaptionRu, 0);
    }
    return fOk;
}

// A value of nQuiet other than 0 leaves out the message box alone; the result still tells whether
// the file was written.
bool SaveOptionsFile(int nQuiet) {
    bool fWhole = true;
    std::string strImage = CurrentImage(fWhole);
    WipeAtEnd wipeImage(strImage);
    WriteFlags(strImage);
    // Changes the live setting and not just the file, so that the bot runs with what it stores:
    // with an interval of 60 a wait of 90 becomes 59.
    if (nTimeWaitPing >= nTimeSndPing) {
        nTimeWaitPing = static_cast<uint16_t>(nTimeSndPing > 0 ? nTimeSndPing - 1 : 0);
    }
    for (const ValueSetting& row : kValueSettings) {
        SaveValue(row, strImage);
    }
    WriteWindowBlock(strImage);
    // Too long a name is not written, and the file keeps the one it has.
    if (strSkinName.Length() <= kMaxSkinNameLength) {
        PutLetters(strImage, kOptSkinName, strSkinName.c_str(), strSkinName.Length());
    }
    bool fWritten = fWhole && WriteImage(strImage);
    // The file's old bytes passed through the reader's buffer on this stack.
    WipeStack();
    if (!fWritten) {
        if (nQuiet == 0) {
            MessageBox(nullptr, "Options saving is disable. The options.dat file is unavailable.",
                       kErrorCaption, 0);
        }
        return false;
    }
    return true;
}

bool SaveBotTexts() {
    // Both texts are written before the results are combined, so a failure with the first does not
    // keep the second from being saved.
    bool fInfo = WriteText(kBotInfoFileName, szBotInfo, fBotInfoHeld);
    bool fHelo = WriteText(kBotHelloFileName, szBotHelo, fBotHeloHeld);
    return fInfo && fHelo;
}

// ---- Setting values by name --------------------------------------------------------------

namespace {

// Takes decimal digits only, without sign or blanks. nOut is set even when the number is above
// nMax, so use it only after a true result.
bool ParseNumber(const char* szValue, unsigned long nMax, unsigned long& nOut) {
    if (!szValue || !*szValue) {
        return false;
    }
    for (const char* lpChar = szValue; *lpChar; ++lpChar) {
        if (!IsDigit(*lpChar)) {
            return false;
        }
    }
    // Five digits give at most 99999, which strtoul converts without overflow. The length includes
    // leading zeros, so "000012" is refused.
    if (std::strlen(szValue) > 5) {
        return false;
    }
    nOut = std::strtoul(szValue, nullptr, 10);
    return nOut <= nMax;
}

// The words are matched exactly, so "On" is refused, and fOut then keeps its value. szValue must
// not be null.
bool ParseSwitch(const char* szValue, bool& fOut) {
    static const struct {
        const char* szText;
        bool fValue;
    } kSwitchWords[] = {{"on", true},   {"off", false},   {"1", true},   {"0", false},
                        {"true", true}, {"false", false}, {"yes", true}, {"no", false}};
    for (const auto& word : kSwitchWords) {
        if (std::strcmp(szValue, word.szText) == 0) {
            fOut = word.fValue;
            return true;
        }
    }
    return false;
}

// The target changes on success alone. nMax is the same limit SaveValue applies, so a name
// accepted here is also written to the file.
bool SetLetters(String& strTarget, std::size_t nMax, const char* szValue, String& strError) {
    String strValue = szValue;
    if (strValue.IsEmpty() || strValue.Length() > nMax || !IsAsciiLetters(strValue)) {
        strError.sprintf("expected 1 to %u ASCII letters (A-Z, a-z)", unsigned(nMax));
        return false;
    }
    strTarget = strValue;
    return true;
}

bool SetPassword(char* szTarget, std::size_t nMax, const char* szValue, String& strError) {
    std::size_t nLength = std::strlen(szValue);
    // Refused and not cut: otherwise the user would have a password other than the one given. An
    // empty one passes and unsets the password.
    if (nLength > nMax) {
        strError.sprintf("a password has at most %u characters", unsigned(nMax));
        return false;
    }
    for (std::size_t i = 0; i < nLength; ++i) {
        // The cast keeps letters from 0x80 up, which may be negative as char, from being taken for
        // control characters. A blank is allowed.
        if (static_cast<unsigned char>(szValue[i]) < 0x20) {
            strError = "a password cannot hold control characters";
            return false;
        }
    }
    CopyText(szTarget, nMax + 1, szValue);
    return true;
}

// The times are stored as given: TimesChangedOnLoad tells whether the bot would keep them.
bool SetValue(const ValueSetting& row, const char* szValue, String& strError) {
    // The two text kinds leave first: their rows have no lpWord, and the rest reads the value as a
    // number.
    if (row.kind == ValueKind::kLetters) {
        return SetLetters(*row.lpText, row.nMax, szValue, strError);
    }
    if (row.kind == ValueKind::kPassword) {
        return SetPassword(*row.lpSecret, row.nMax, szValue, strError);
    }
    unsigned long nValue = 0;
    if (!ParseNumber(szValue, row.nMax, nValue)) {
        strError.sprintf("expected a number%s from 0 to %u", row.szUnit, unsigned(row.nMax));
        return false;
    }
    // This row has no lpWord either, so it has to return before the store below.
    if (row.kind == ValueKind::kLoginLimit) {
        SetCurrentLoginLimit(static_cast<uint16_t>(nValue));
        return true;
    }
    *row.lpWord = static_cast<uint16_t>(nValue);
    // Without the mark SaveValue would leave the new number out of the file.
    if (row.kind == ValueKind::kKnownWord) {
        *row.lpKnown = true;
    }
    return true;
}

}  // namespace

// Gives the first problem found, or an empty text when a load would keep all three times.
// fBlameWait chooses which setting is named when the two collide: for an interval of 60 and a wait
// of 90, true asks for a wait of 1 to 59 and false for an interval of 91 or more.
String TimesChangedOnLoad(bool fBlameWait) {
    String strError;
    // Copies of the atomics, so that the tests and the numbers in the message belong together.
    unsigned nSnd = nTimeSndPing;
    unsigned nWait = nTimeWaitPing;
    if (nTimeReconnect == 0) {
        strError = "nTimeReconnect: 0 would be read back as 30; allowed: 1 to 65535";
    } else if (nSnd == 0) {
        strError = "nTimeSndPing: 0 would be read back as 180; allowed: 1 to 65535";
    } else if (nSnd == 1) {
        strError = "nTimeSndPing: 1 leaves no wait below it; allowed now: 2 to 65535";
    } else if (nWait == 0 || (nWait >= nSnd && fBlameWait)) {
        // Intervals of 0 and 1 are dealt with above, so nSnd - 1 is at least 1 and the range in
        // the message is not empty.
        strError.sprintf(
            "nTimeWaitPing: %u %s; allowed now: 1 to %u (below nTimeSndPing, %u)", nWait,
            nWait == 0 ? "would be read back as another value" : "is not below nTimeSndPing",
            nSnd - 1, nSnd);
    } else if (nWait >= nSnd) {
        strError.sprintf(
            "nTimeSndPing: %u is not above nTimeWaitPing (%u); allowed now: %u to 65535", nSnd,
            nWait, nWait + 1);
    }
    return strError;
}

// Changes the setting in memory only; SaveOptionsFile has to be called to store it. strError is
// written on failure alone, so an older text in it survives a success.
bool SetSettingByName(const char* szName, const char* szValue, String& strError) {
    if (const OptionFlag* lpFlag = FindOptionFlag(szName)) {
        bool fValue = false;
        if (!ParseSwitch(szValue, fValue)) {
            strError = "expected on or off";
            return false;
        }
        lpFlag->lpFlag->store(fValue);
        return true;
    }
    if (const ValueSetting* lpRow = FindValueSetting(szName)) {
        return SetValue(*lpRow, szValue, strError);
    }
    strError = "unknown setting";
    return false;
}
