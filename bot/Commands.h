// The command table: the words chat users type, mapped to fixed command ids, with a
// parameter hint, a description and two rights flags each; the 32 built-in commands and the
// operator's overrides and additions in Commands.ini.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/String.h"

// The built-in command ids; each has one fixed behaviour in the interpreter.
enum CommandId : uint16_t {
    kCmdIn = 1,
    kCmdOut = 2,
    kCmdChat = 3,
    kCmdLogin = 4,
    kCmdLogout = 5,
    kCmdHistOn = 6,
    kCmdHistOff = 7,
    kCmdSysOn = 8,
    kCmdSysOff = 9,
    kCmdSayOn = 10,
    kCmdSayOff = 11,
    kCmdExtOn = 12,
    kCmdExtOff = 13,
    kCmdPsevOn = 14,
    kCmdPsevOff = 15,
    kCmdAdmOn = 16,
    kCmdAdmOff = 17,
    kCmdOn = 18,
    kCmdOff = 19,
    kCmdOpt = 20,
    kCmdOnline = 21,
    kCmdAdd = 22,
    kCmdSub = 23,
    kCmdKick = 24,
    kCmdBan = 25,
    kCmdUnban = 26,
    kCmdBanList = 27,
    kCmdMpwd = 28,
    kCmdApwd = 29,
    kCmdHelp = 30,
    kCmdPm = 31,
    kCmdAbout = 32,
};
constexpr uint16_t kBuiltInCommandCount = 32;

// Results of the changing operations.
constexpr int kCmdDone = 0;
constexpr int kCmdTableEmpty = 1;
constexpr int kCmdWordTaken = 2;  // the word of another command
constexpr int kCmdNoSuchId = 3;
constexpr int kCmdIdTaken = 4;
constexpr int kCmdWordBlank = 5;  // the word contains a blank
constexpr int kCmdWordEmpty = 6;

struct BotCall;
// A command's behaviour (bot/Handlers.h); true when the text was consumed.
using CommandHandler = bool (*)(BotCall&);

// One built-in command: everything about it that the interpreter, the help list, the
// defaults of Commands.ini and the operator's guide (vorbel docs) read.
struct BuiltInCommand {
    CommandId nId;
    const char* szWord;   // what users type, "/" included
    const char* szParam;  // the parameter hint of the help list
    const char* szAbout;  // the description of the help list
    bool fForAll;         // the help list shows it to every user
    // Moderators may use it only with the command's own moderator flag (Rights in
    // Commands.ini); otherwise the interpreter's rights rules and the handler's own gate
    // decide alone.
    bool fNeedsModerFlag;
    CommandHandler lpHandler;  // null: the command does nothing
    const char* szWho;         // who may use it, as the operator's guide says
};

// The 32 rows, in id order.
extern const BuiltInCommand kBuiltInCommands[kBuiltInCommandCount];
// The row of a built-in id, or null (an id the operator added).
const BuiltInCommand* FindBuiltInCommand(unsigned nId);

struct CommandOptions {
    bool fForAll = false;
    bool fForModer = false;
};

struct ChatCommand {
    uint16_t nId = 0;
    bool fForAll = false;    // the help list shows it to every user
    bool fForModer = false;  // moderators may use it
    String strName;          // the word, "/" included; never empty, no blank, unique
    String strParam;
    String strAbout;
    ChatCommand* lpNext = nullptr;
};

// A private walk over the table: each caller keeps its own position.
class CommandCursor {
private:
    friend class CmdTable;
    const ChatCommand* lpNext = nullptr;
};

// Thread safety: the table is changed only at start-up (AddBuiltInCommands,
// ReadCommandsIni), before other threads run; afterwards every thread only reads it, so it
// takes no lock. Results are copies.
class CmdTable {
public:
    CmdTable() = default;
    ~CmdTable();
    CmdTable(const CmdTable&) = delete;
    CmdTable& operator=(const CmdTable&) = delete;

    // fForAll when szForAll begins with "true"; fForModer false.
    int AddCommand(uint16_t nId, const char* szName, const char* szParam, const char* szAbout,
                   const char* szForAll);
    // fForAll only when strForAll is exactly "true".
    int AddCommand(uint16_t nId, const String& strName, const String& strParam,
                   const String& strAbout, const String& strForAll);
    int AddCommand(uint16_t nId, CommandOptions options, const String& strName,
                   const String& strParam, const String& strAbout);
    int ChangeCommand(uint16_t nId, const String& strName, const String& strParam,
                      const String& strAbout);
    int ChangeCommand(uint16_t nId, const String& strName);
    int SetEnableForModerators(uint16_t nId, bool fValue);
    int SetEnableForAll(uint16_t nId, bool fValue);

    bool GetModerRights(uint16_t nId) const;
    bool GetAllRights(uint16_t nId) const;
    bool GetModerRightsByName(const String& strName) const;
    bool GetAllRightsByName(const String& strName) const;
    // The id of exactly this word, or 0.
    uint16_t GetCommandId(const String& strName) const;
    String GetCommandName(uint16_t nId) const;
    String GetCommandParam(uint16_t nId) const;
    String GetCommandAbout(uint16_t nId) const;
    uint16_t GetCmdCount() const;

    void ResetSearch(CommandCursor& cursor) const;
    bool GetNextCommand(CommandCursor& cursor, uint16_t& nId, CommandOptions& options,
                        String& strName, String& strAbout) const;
    // The same with the hint (the help list shows it).
    bool GetNextCommand(CommandCursor& cursor, uint16_t& nId, CommandOptions& options,
                        String& strName, String& strParam, String& strAbout) const;

    // The 32 rows of kBuiltInCommands, in order.
    void AddBuiltInCommands();
    // Applies Commands.ini of the working directory: overrides of the built-in commands
    // (texts; rights and for-all flags can only be raised) and the added commands up to
    // [Meta] count. A missing file changes nothing.
    void ReadCommandsIni();
    // Writes the table into Commands.ini (only into sections the file has), through a
    // temporary file renamed over the old one. False when it could not be written.
    bool WriteCommandsIni();

private:
    const ChatCommand* Find(uint16_t nId) const;
    const ChatCommand* FindWord(const String& strName) const;

    ChatCommand* lpFirst = nullptr;
    ChatCommand* lpLast = nullptr;
};

// The command table, created at start-up.
extern CmdTable* lpctCommandsTable;

// The commands file, its sections and keys.
constexpr const char* kCommandsFileName = "Commands.ini";
constexpr const char* kIniMeta = "Meta";
constexpr const char* kIniMetaCount = "count";
constexpr const char* kIniCmdName = "Name";
constexpr const char* kIniCmdParam = "Param";
constexpr const char* kIniCmdAbout = "About";
constexpr const char* kIniCmdRights = "Rights";
constexpr const char* kIniCmdOwnFlag = "OwnFlag";
