// The bot's settings: every option flag, time, limit, password and text that the rest of the
// system reads, with the one table of option flags that loading, saving, the options report
// and the vorbel tool all use, and the load and save of options.dat, banfile.txt, the two
// bot texts and the login host.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/Secret.h"
#include "runtime/String.h"

// ---- Option flags (one bit each in options.dat) -------------------------------------------
// Atomic because the packet, console, timer and host threads read them while commands switch
// them; plain loads and stores (if (fBot), fBot = true) work as with a bool.
extern std::atomic<bool> fSavePass;
extern std::atomic<bool> fReconnect;
extern std::atomic<bool> fHist;
extern std::atomic<bool> fSysHist;
extern std::atomic<bool> fExtrim;
extern std::atomic<bool> fBot;
extern std::atomic<bool> fSayOut;
extern std::atomic<bool> fOutBan;
extern std::atomic<bool> fSayCmd;
extern std::atomic<bool> fUpdate;
extern std::atomic<bool> fSndErr;
extern std::atomic<bool> fBootEnter;
extern std::atomic<bool> fOutCmd;
extern std::atomic<bool> fHistCmd;
extern std::atomic<bool> fSaveWindowPos;
extern std::atomic<bool> fSaveWindowState;
extern std::atomic<bool> fEnter;
extern std::atomic<bool> fSendCmdBotOff;
extern std::atomic<bool> fModerExitEnable;
extern std::atomic<bool> fEnableModerBotOff;
extern std::atomic<bool> fOutOffline;
extern std::atomic<bool> fAutoAuth;
extern std::atomic<bool> fAskAuth;
extern std::atomic<bool> fAutoAdd;
extern std::atomic<bool> fEndMessage;
extern std::atomic<bool> fEndHello;
extern std::atomic<bool> fAutoBan;
extern std::atomic<bool> fShowTime;
extern std::atomic<bool> fMidSpeed;
extern std::atomic<bool> fHiSpeed;
extern std::atomic<bool> fRenameContacts;
extern std::atomic<bool> fShowNick;
extern std::atomic<bool> fShowAdmin;

// Not stored: set at start-up, cleared by the first rate warning for message sends.
extern std::atomic<bool> fNightFormula;

// One row per option flag: the name as in the code, its place in options.dat, the value
// used when the file has no valid header, and the label of the options report (null for
// flags the report does not show by label).
struct OptionFlag {
    const char* szName;
    std::atomic<bool>* lpFlag;
    uint8_t nByte;  // 3 to 7
    uint8_t nBit;   // 7 (high) to 0
    bool fDefault;
    const char* szLabel;
    const char* szAbout;  // one line for the operator's documentation and the tool
};

extern const OptionFlag kOptionFlags[];
extern const std::size_t kOptionFlagCount;  // 33

// The row of a flag by its name (exact, as in the code: "fBot"), or null.
const OptionFlag* FindOptionFlag(const char* szName);

// ---- Times, limits, passwords, names ------------------------------------------------------
extern std::atomic<uint16_t> nTimeReconnect;  // seconds before reconnecting
extern std::atomic<uint16_t> nTimeSndPing;    // keep-alive interval, seconds
extern std::atomic<uint16_t> nTimeWaitPing;   // wait for the keep-alive answer, seconds
extern std::atomic<uint16_t> nUserLimit;      // user limit of the chat

constexpr uint16_t kDefaultTimeReconnect = 60;
constexpr uint16_t kDefaultTimeSndPing = 600;
constexpr uint16_t kDefaultTimeWaitPing = 540;
constexpr uint16_t kDefaultUserLimit = 15;

// How long each stage of the set-up may wait for the server's answer (the login server's
// greeting and reply, the redirect's connect, the BOS server's greeting and each set-up reply),
// in seconds; the whole set-up may take four times as long. 0 gives the default.
extern std::atomic<uint16_t> nTimeSetup;
constexpr uint16_t kDefaultTimeSetup = 30;
constexpr uint16_t kMaxTimeSetup = 600;
// The flood limit: a member (neither administrator nor the console) who says more than
// nFloodLines chat lines within nFloodSeconds seconds has the rest dropped until the interval
// is over. 0 gives the default.
extern std::atomic<uint16_t> nFloodLines;
extern std::atomic<uint16_t> nFloodSeconds;
constexpr uint16_t kDefaultFloodLines = 10;
constexpr uint16_t kDefaultFloodSeconds = 10;
// The values in effect (the defaults for 0, the set-up time at most kMaxTimeSetup).
unsigned SetupStageSeconds();
unsigned FloodLines();
unsigned FloodSeconds();

// The role passwords: at most 31 characters, empty = unset (that role's login is refused).
// Changed by /apwd and /mpwd, read by /login; both under the bot lock (bot/BotLock.h). They
// live in the secrets' region (runtime/Secret.h), which a core dump leaves out; each holds
// kMaxPasswordLength + 1 bytes as a char array would.
constexpr std::size_t kMaxPasswordLength = 31;
extern SecretText szAdminPassword;
extern SecretText szModerPassword;

// Group of the server-side list that receives new contacts: 1 to 31 ASCII letters.
extern String strFolderName;
// Stored and written back only (at most 127 bytes).
extern String strSkinName;
constexpr const char* kDefaultFolderName = "ChatList";
constexpr const char* kDefaultSkinName = "\xF2\xF0\xE0\xE2\xEA\xE0";  // "травка" in CP1251
constexpr std::size_t kMaxFolderNameLength = 31;
constexpr std::size_t kMaxSkinNameLength = 127;

// The window block of options.dat: stored and written back only.
extern uint16_t nWindowX, nWindowY, nWindowW, nWindowH, nWindowDW, nWindowDH, nWindowState;

// The bot texts (BotInfo.txt, BotHello.txt): at most 1024 bytes each, zero-terminated.
// Read by /about-like replies and the welcome on entering; guarded like the passwords.
constexpr std::size_t kMaxBotTextLength = 1024;
extern char szBotInfo[kMaxBotTextLength + 1];
extern char szBotHelo[kMaxBotTextLength + 1];
constexpr const char* kDefaultBotInfo = "ICQ chat is running here.";
constexpr const char* kDefaultBotHelo = "Welcome!.";

// The login server: host name (or address) and port text. AccList.ini [User] Host holds
// "host" or "host:port"; missing gives the local server 127.0.0.1:5190.
constexpr std::size_t kMaxLoginHostLength = 255;
extern char szLoginHost[kMaxLoginHostLength + 1];
extern char szLoginPort[8];
constexpr const char* kDefaultLoginHost = "127.0.0.1";
constexpr const char* kDefaultLoginPort = "5190";
// Splits "host" or "host:port" (port 1 to 65535; host 1 to 255 bytes, no blank or control
// byte). False for a malformed value, leaving the outputs unchanged.
bool ParseLoginHost(const char* szValue, String& strHost, String& strPort);
// Empty when Host of AccList.ini's [User] is missing or usable; otherwise one line saying
// that it is not and which host the bot uses instead (for the tools).
String LoginHostWarning();

// How texts with bytes above 0x7F leave ([User] Charset of AccList.ini): "ucs2" (the
// default) as UCS-2, which every client shows right; "cp1251" as the CP1251 bytes marked
// charset 0, shown right only by clients whose encoding is set to CP1251.
enum class OutCharset { kUcs2, kCp1251 };
extern std::atomic<OutCharset> ocOutCharset;
// The login ([User] Login): "roasted" (the default), the channel-1 login with the roasted
// password; "md5", the key request and the MD5-hashed password on channel 2.
enum class LoginMethod { kRoasted, kMd5 };
extern std::atomic<LoginMethod> lmLoginMethod;
struct SettingWord {
    const char* szWord;
    int nValue;
};
constexpr SettingWord kCharsetWords[] = {{"ucs2", static_cast<int>(OutCharset::kUcs2)},
                                         {"cp1251", static_cast<int>(OutCharset::kCp1251)}};
constexpr SettingWord kLoginWords[] = {{"roasted", static_cast<int>(LoginMethod::kRoasted)},
                                       {"md5", static_cast<int>(LoginMethod::kMd5)}};

// ---- File names of the working directory (AccList.ini: bot/Contacts.h; Commands.ini:
// bot/Commands.h) ----------------------------------------------------------------------------
constexpr const char* kOptionsFileName = "options.dat";
constexpr const char* kBanFileName = "banfile.txt";
constexpr const char* kBotInfoFileName = "BotInfo.txt";
constexpr const char* kBotHelloFileName = "BotHello.txt";
// The contacts file (the roster's, bot/Contacts.h) and its [User] section, the own account
// and the login, which the settings read.
constexpr const char* kContactsFileName = "AccList.ini";
constexpr const char* kIniUser = "User";
constexpr const char* kIniUserUIN = "UIN";
constexpr const char* kIniUserName = "Name";
constexpr const char* kIniUserPass = "Pass";
constexpr const char* kIniUserHost = "Host";
constexpr const char* kIniUserCharset = "Charset";
constexpr const char* kIniUserLogin = "Login";

// The captions of the message boxes of a failed save.
constexpr const char* kErrorCaption = "Error";
constexpr const char* kErrorCaptionRu = "\xCE\xF8\xE8\xE1\xEA\xE0";  // "Ошибка" in CP1251

// options.dat layout (little-endian numbers); the value settings' rows (kValueSettings) say
// which of these each one takes and from which file size it is read.
constexpr std::size_t kOptAdminPassword = 40;
constexpr std::size_t kOptTimes = 326;
constexpr std::size_t kOptWindowBlock = 332;
constexpr std::size_t kOptModerPassword = 346;
constexpr std::size_t kOptFolderName = 378;
constexpr std::size_t kOptLoginLimit = 411;
constexpr std::size_t kOptUserLimit = 413;
constexpr std::size_t kOptSetupTime = 415;
constexpr std::size_t kOptFloodLines = 417;
constexpr std::size_t kOptFloodSeconds = 419;
constexpr std::size_t kOptSkinName = 577;
constexpr std::size_t kOptWindowWords = 7;
// The window block and the skin name are stored and written back only; a file shorter than
// these sizes leaves them at their defaults.
constexpr std::size_t kOptWindowBlockPresentFrom = kOptWindowBlock + 2 * kOptWindowWords;
constexpr std::size_t kOptSkinNamePresentFrom = kOptSkinName + 2;
// A complete file: the skin name's length word plus the longest skin name.
constexpr std::size_t kOptionsFileSize = kOptSkinName + 2 + kMaxSkinNameLength;
// options.dat is never read beyond this many bytes, whatever its size.
constexpr std::size_t kOptionsReadLimit = 65536;

// ---- Loading and saving --------------------------------------------------------------------
// Every value back to its built-in default (flags from the table, times, limits, empty
// passwords, folder and skin names, bot texts, login host).
void ResetSettings();

// The settings' steps of the start-up's load (bot/BotFiles.h: LoadOpts), each reading its
// file in the working directory.
void LoadOptionsFile();
void LoadBotTexts();
void LoadLoginHost();
// Applies the times' clamping rules to the current values.
void ClampTimes();

// The threshold above which the sender keeps a rate class's level (the speed flags choose it).
// The values are the ones the engine has always used; an unnamed one behaves as kLevelClear.
enum RateLevelType : unsigned short {
    kLevelMidSpeed = 0,  // the clear level + 50 (fMidSpeed; the start-up value)
    kLevelClear = 1,     // the clear level itself
    kLevelHiSpeed = 2,   // the alert level + 50 (fHiSpeed)
};

// The engine's rate level type from the speed flags: kLevelMidSpeed with fMidSpeed,
// kLevelHiSpeed with fHiSpeed (which wins), otherwise nCurrent (fExtrim alone leaves it).
RateLevelType SpeedLevelType(RateLevelType nCurrent);

// The bot's own account from AccList.ini [User]: UIN and nick (empty nick -> "admin").
void ReadOwnAccount(String& strUIN, String& strNick);
// The own account's password ([User] Pass), empty when missing.
String ReadOwnPassword();
constexpr const char* kDefaultOwnNick = "admin";
// What to fill when the bot's own account is incomplete: the keys of section [User] of the
// working directory's AccList.ini that are empty, in one plain line.
String MissingAccountText(bool fNoUIN, bool fNoPassword);

// Writes the window block into options.dat (a message box when it cannot).
bool SaveWindowBlock();
// The settings' files of the whole save (bot/BotFiles.h: SaveOpts).
bool SaveOptionsFile(int nQuiet);
bool SaveBotTexts();

// The bytes of a complete options.dat holding the defaults (what vorbel init writes).
void BuildDefaultOptionsFile(unsigned char (&abFile)[kOptionsFileSize]);

// ---- Setting values by name (the vorbel tool) ----------------------------------------------
// Sets one setting from text, through the same checks as loading: a flag (on/off, 1/0,
// true/false), nTimeReconnect, nTimeSndPing, nTimeWaitPing (then clamped), nUserLimit,
// nLoginLimit (0 to 65535), strFolderName (1 to 31 ASCII letters), szAdminPassword and
// szModerPassword (at most 31 bytes; empty = unset). False with a one-line reason in
// strError for an unknown name or a bad value; nothing changes then.
bool SetSettingByName(const char* szName, const char* szValue, String& strError);
// Empty when the bot would read the times back as they are now; otherwise which setting it
// would change and the values allowed at this moment. When both keep-alive times are at
// fault, fBlameWait names nTimeWaitPing (the one just given) rather than nTimeSndPing.
String TimesChangedOnLoad(bool fBlameWait);

// How a value setting sits in options.dat (numbers are little-endian words).
enum class ValueKind : uint8_t {
    kWord,        // a number
    kKnownWord,   // a number in bytes that older files keep reserved: written back only when
                  // the file read held it or it was set, so those bytes otherwise stay as they were
    kLoginLimit,  // a number that the roster holds
    kLetters,     // a length word, then 1 to nMax ASCII letters (read only with fSaveWindowPos)
    kPassword,    // a length byte, then up to nMax bytes; the rest of the block is cleared
};

// One row per value setting: the load and save of options.dat, the defaults, the tool's
// `options set` and `vorbel docs` all read these rows.
struct ValueSetting {
    const char* szName;
    ValueKind kind;
    std::size_t nOffset;            // where it starts in options.dat
    std::size_t nWidth;             // the bytes it may take there
    std::size_t nPresentFrom;       // a shorter file does not hold it: the load keeps the default
    uint16_t nDefault;              // a number's default
    const char* szDefault;          // a text's default
    uint16_t nMax;                  // the largest number, or the longest text, `options set` takes
    const char* szUnit;             // how a number is named in its error (" of seconds" or "")
    std::atomic<uint16_t>* lpWord;  // kWord, kKnownWord
    std::atomic<bool>* lpKnown;     // kKnownWord: whether the file held it or it was set
    unsigned (*pfnInEffect)();      // kKnownWord: the value the bot uses (0 gives a default)
    String* lpText;                 // kLetters
    SecretText* lpSecret;           // kPassword
    const char* szAbout;
};
extern const ValueSetting kValueSettings[];
extern const std::size_t kValueSettingCount;
// The row of a value setting by its name, or null.
const ValueSetting* FindValueSetting(const char* szName);

// Failed logins that ban a contact, unless options.dat says otherwise.
constexpr uint16_t kDefaultLoginLimit = 10;
// The login limit as the roster has it, or as options.dat would store it without a roster.
uint16_t CurrentLoginLimit();
void SetCurrentLoginLimit(uint16_t nLimit);

// The roster holds the login limit while it exists; the settings reach it through these,
// which the bot sets when the library is loaded (null: no roster to ask).
struct SettingsHooks {
    // Writes the roster's limit into *lpnLimit when there is a roster.
    void (*pfnRosterLoginLimit)(uint16_t* lpnLimit);
    // Gives the roster a new limit when there is one.
    void (*pfnSetRosterLoginLimit)(uint16_t nLimit);
};
extern SettingsHooks settingsHooks;
