// The command table: the 32 built-in commands as one table (word, texts, rights, handler,
// documentation), the lookups the interpreter uses, and Commands.ini, read once at start-up and written back with the options.
#include "bot/Commands.h"

#include <cstring>

#include "bot/Handlers.h"
#include "runtime/AtomicFile.h"
#include "runtime/IniFile.h"
#include "runtime/IniValue.h"
#include "runtime/Sinhro.h"
#include "settings/WorkDir.h"

// Holds the chat commands as a linked list in the order they were added, and answers lookups by id
// or by word with a walk from its head. AddBuiltInCommands must fill the list from the constant
// rows before ReadCommandsIni lays the operator's file over it, because the reader takes the
// number of entries as the last built-in id. WriteCommandsIni later walks the same list through a
// cursor to update the file. Handlers stay in the constant rows and are reached through
// FindBuiltInCommand, so a command added by the file has an entry in the list but no row.
CmdTable* lpctCommandsTable = nullptr;

// The built-in commands, one row each; an operator's Commands.ini may change the words,
// hints and descriptions, and raise the flags. Row i holds id i + 1.
// clang-format off
constexpr BuiltInCommand kBuiltInCommands[kBuiltInCommandCount] = {
    {kCmdIn, "/in", "NICK",
     "enter the chat (or just /in if you are registered)",
     true, false, CmdIn,
     "every ICQ user (not the console)"},
    {kCmdOut, "/out", "",
     "leave the chat",
     true, false, CmdOut,
     "chat members (not the console)"},
    {kCmdChat, "/chat", "",
     "list the chat members",
     true, false, CmdChat,
     "chat members, administrators, moderators"},
    {kCmdLogin, "/login", "PASSWORD",
     "become administrator or moderator by password",
     true, false, CmdLogin,
     "everyone, also while the chat-bot is off"},
    {kCmdLogout, "/logout", "",
     "give up the administrator or moderator rights",
     false, false, CmdLogout,
     "administrators; moderators when `fModerExitEnable` is on"},
    {kCmdHistOn, "/histon", "",
     "save the chat history",
     false, true, CmdSwitch,
     "administrators and moderators"},
    {kCmdHistOff, "/histoff", "",
     "stop saving the chat history",
     false, true, CmdSwitch,
     "administrators and moderators"},
    {kCmdSysOn, "/syson", "",
     "save system events in the history too",
     false, true, CmdSwitch,
     "administrators and moderators"},
    {kCmdSysOff, "/sysoff", "",
     "stop saving system events in the history",
     false, true, CmdSwitch,
     "administrators and moderators"},
    {kCmdSayOn, "/sayon", "",
     "tell members who leave that they left",
     false, true, CmdSwitch,
     "administrators and moderators"},
    {kCmdSayOff, "/sayoff", "",
     "let members leave without a word",
     false, true, CmdSwitch,
     "administrators and moderators"},
    {kCmdExtOn, "/exton", "",
     "reserved; does nothing",
     false, true, nullptr,
     "nobody"},
    {kCmdExtOff, "/extoff", "",
     "reserved; does nothing",
     false, true, nullptr,
     "nobody"},
    {kCmdPsevOn, "/psevon", "",
     "pass unknown /words on as chat text",
     false, true, CmdSwitch,
     "administrators and moderators"},
    {kCmdPsevOff, "/psevoff", "",
     "drop unknown /words",
     false, true, CmdSwitch,
     "administrators and moderators"},
    {kCmdAdmOn, "/admon", "",
     "answer administrative commands with a notice",
     false, true, CmdSwitch,
     "administrators and moderators"},
    {kCmdAdmOff, "/admoff", "",
     "carry out administrative commands without a notice",
     false, true, CmdSwitch,
     "administrators and moderators"},
    {kCmdOn, "/on", "",
     "switch the chat-bot on",
     false, true, CmdSwitch,
     "administrators and moderators"},
    {kCmdOff, "/off", "",
     "switch the chat-bot off (only administrators and moderators are served)",
     false, true, CmdSwitch,
     "administrators and moderators"},
    {kCmdOpt, "/opt", "",
     "show the options",
     false, true, CmdOptions,
     "administrators and moderators"},
    {kCmdOnline, "/online", "",
     "list the contacts that are on-line",
     false, true, CmdOnline,
     "administrators and moderators"},
    {kCmdAdd, "/add", "UIN [NICK]",
     "put a contact into the chat (a new one under NICK)",
     false, true, CmdAdd,
     "administrators and moderators"},
    {kCmdSub, "/sub", "UIN",
     "take a contact out of the chat",
     false, true, CmdSub,
     "administrators and moderators"},
    {kCmdKick, "/kick", "UIN",
     "take a contact out of the chat and take its rights",
     false, true, CmdKick,
     "administrators and moderators"},
    {kCmdBan, "/ban", "UIN",
     "ban a contact: everything it sends is ignored",
     false, true, CmdBan,
     "administrators and moderators"},
    {kCmdUnban, "/unban", "UIN",
     "lift a contact's ban",
     false, true, CmdUnban,
     "administrators and moderators"},
    {kCmdBanList, "/banlist", "",
     "list the banned contacts",
     false, true, CmdBanList,
     "administrators and moderators"},
    {kCmdMpwd, "/mpwd", "PASSWORD",
     "set the moderator password",
     false, true, CmdModerPassword,
     "administrators and moderators"},
    {kCmdApwd, "/apwd", "PASSWORD",
     "set the administrator password",
     false, false, CmdAdminPassword,
     "administrators only (never moderators)"},
    {kCmdHelp, "/?", "",
     "this list of commands",
     false, false, CmdHelp,
     "administrators, moderators; chat members while the chat-bot is on"},
    {kCmdPm, "/pm", "NICK TEXT",
     "send TEXT to one chat member only",
     true, true, CmdPrivate,
     "chat members"},
    {kCmdAbout, "/about", "",
     "the engine's version and the project's address",
     true, false, CmdAbout,
     "everyone"},
};
// clang-format on

namespace {

// Evaluated at compile time: a row inserted, dropped or moved without matching ids stops the
// build. FindBuiltInCommand depends on this, since it indexes the rows instead of searching them.
constexpr bool RowsInIdOrder() {
    for (uint16_t i = 0; i < kBuiltInCommandCount; ++i)
        if (kBuiltInCommands[i].nId != i + 1) return false;
    return true;
}
static_assert(RowsInIdOrder(), "row i of kBuiltInCommands holds id i + 1");

}  // namespace

// Ids start at 1, so id 1 is row 0 (/in) and id 32 is row 31 (/about). Id 0, which GetCommandId
// gives for an unknown word, and the ids of commands added by the file give null, so callers must
// check the result.
const BuiltInCommand* FindBuiltInCommand(unsigned nId) {
    if (nId < 1 || nId > kBuiltInCommandCount) return nullptr;
    return &kBuiltInCommands[nId - 1];
}

namespace {

// Checks of a command word shared by AddCommand and ChangeCommand.
int CheckWord(const String& strName) {
    // The blank test comes first, so a word made of one blank is reported as kCmdWordBlank and
    // only a zero-length word as kCmdWordEmpty.
    if (std::strchr(strName.c_str(), ' ')) {
        return kCmdWordBlank;
    }
    if (strName.IsEmpty()) {
        return kCmdWordEmpty;
    }
    return kCmdDone;
}

String SectionName(uint16_t nId) { return String(static_cast<int>(nId)); }

// An operator's text for a built-in command, or the built-in one where the file sets none.
// Files written by earlier versions hold only blanks and dots where the descriptions were
// lost; those count as not set, so the help shows the built-in texts.
String OperatorText(TMemIniFile& ini, const String& strSection, const char* szKey,
                    const String& strBuiltIn) {
    String strText = ini.ReadString(strSection, szKey, "");
    // The span of leading blanks and dots covers the whole text only when nothing else is in it: "
    // .. " has span 4 and length 4 and gives the built-in text, while "..x" has span 2 and length
    // 3 and is kept. A missing key reads as empty, 0 against 0, and falls back too. An operator
    // therefore cannot blank out a text through the file.
    if (std::strspn(strText.c_str(), " .") == strText.Length()) {
        return strBuiltIn;
    }
    return strText;
}

}  // namespace

// The table owns its entries, and only this destructor frees them. The next pointer is read before
// the delete because the entry is gone afterwards.
CmdTable::~CmdTable() {
    ChatCommand* lpEntry = lpFirst;
    while (lpEntry) {
        ChatCommand* lpNext = lpEntry->lpNext;
        delete lpEntry;
        lpEntry = lpNext;
    }
}

const ChatCommand* CmdTable::Find(uint16_t nId) const {
    for (const ChatCommand* lpEntry = lpFirst; lpEntry; lpEntry = lpEntry->lpNext) {
        if (lpEntry->nId == nId) {
            return lpEntry;
        }
    }
    return nullptr;
}

// At most one entry can match, since AddCommand and ChangeCommand both refuse a word that another
// entry holds.
const ChatCommand* CmdTable::FindWord(const String& strName) const {
    for (const ChatCommand* lpEntry = lpFirst; lpEntry; lpEntry = lpEntry->lpNext) {
        if (lpEntry->strName.Compare(strName) == 0) {
            return lpEntry;
        }
    }
    return nullptr;
}

int CmdTable::AddCommand(uint16_t nId, const char* szName, const char* szParam, const char* szAbout,
                         const char* szForAll) {
    CommandOptions options;
    // A null szForAll counts as false, and only the first four characters are compared. The String
    // overload below wants exactly "true".
    options.fForAll = szForAll && std::strncmp(szForAll, "true", 4) == 0;
    return AddCommand(nId, options, String(szName), String(szParam), String(szAbout));
}

int CmdTable::AddCommand(uint16_t nId, const String& strName, const String& strParam,
                         const String& strAbout, const String& strForAll) {
    CommandOptions options;
    options.fForAll = strForAll == "true";
    return AddCommand(nId, options, strName, strParam, strAbout);
}

// The other two overloads end up here. Every check runs before the allocation, so a refused
// command leaves the list as it was.
int CmdTable::AddCommand(uint16_t nId, CommandOptions options, const String& strName,
                         const String& strParam, const String& strAbout) {
    int nCheck = CheckWord(strName);
    if (nCheck != kCmdDone) {
        return nCheck;
    }
    // The first clashing entry in list order decides the result: when an early entry has the word
    // and a later one the id, the caller gets kCmdWordTaken.
    for (const ChatCommand* lpEntry = lpFirst; lpEntry; lpEntry = lpEntry->lpNext) {
        if (lpEntry->nId == nId) {
            return kCmdIdTaken;
        }
        if (lpEntry->strName.Compare(strName) == 0) {
            return kCmdWordTaken;
        }
    }
    ChatCommand* lpEntry = new ChatCommand;
    lpEntry->nId = nId;
    lpEntry->fForAll = options.fForAll;
    lpEntry->fForModer = options.fForModer;
    lpEntry->strName = strName;
    lpEntry->strParam = strParam;
    lpEntry->strAbout = strAbout;
    // Appending at the tail keeps the order of adding, which is also the order in which
    // GetNextCommand hands the entries out. lpLast is null only while the list is empty.
    if (lpLast) {
        lpLast->lpNext = lpEntry;
    } else {
        lpFirst = lpEntry;
    }
    lpLast = lpEntry;
    return kCmdDone;
}

// Replaces the three texts together or not at all, and leaves the id and both rights flags alone.
int CmdTable::ChangeCommand(uint16_t nId, const String& strName, const String& strParam,
                            const String& strAbout) {
    if (!lpFirst) {
        return kCmdTableEmpty;
    }
    int nCheck = CheckWord(strName);
    if (nCheck != kCmdDone) {
        return nCheck;
    }
    ChatCommand* lpTarget = nullptr;
    // The walk goes on after the id is found, because a later entry may hold the new word. The
    // target itself is exempt from the word test, so a command can keep its word while its other
    // texts change. A taken word is reported even when the id does not exist.
    for (ChatCommand* lpEntry = lpFirst; lpEntry; lpEntry = lpEntry->lpNext) {
        if (lpEntry->nId == nId) {
            if (!lpTarget) {
                lpTarget = lpEntry;
            }
        } else if (lpEntry->strName.Compare(strName) == 0) {
            return kCmdWordTaken;
        }
    }
    if (!lpTarget) {
        return kCmdNoSuchId;
    }
    lpTarget->strName = strName;
    lpTarget->strParam = strParam;
    lpTarget->strAbout = strAbout;
    return kCmdDone;
}

// Changes the word alone by passing the present hint and description back in. For an unknown id
// the empty texts are never stored, as the full overload refuses the change.
int CmdTable::ChangeCommand(uint16_t nId, const String& strName) {
    const ChatCommand* lpEntry = Find(nId);
    return ChangeCommand(nId, strName, lpEntry ? lpEntry->strParam : String(),
                         lpEntry ? lpEntry->strAbout : String());
}

int CmdTable::SetEnableForModerators(uint16_t nId, bool fValue) {
    if (!lpFirst) {
        return kCmdTableEmpty;
    }
    // Find is const and shared with the read-only lookups; the cast is legitimate because this
    // method is not const and the entries were created as non-const objects.
    ChatCommand* lpEntry = const_cast<ChatCommand*>(Find(nId));
    if (!lpEntry) {
        return kCmdNoSuchId;
    }
    lpEntry->fForModer = fValue;
    return kCmdDone;
}

int CmdTable::SetEnableForAll(uint16_t nId, bool fValue) {
    if (!lpFirst) {
        return kCmdTableEmpty;
    }
    ChatCommand* lpEntry = const_cast<ChatCommand*>(Find(nId));
    if (!lpEntry) {
        return kCmdNoSuchId;
    }
    lpEntry->fForAll = fValue;
    return kCmdDone;
}

// An unknown id has no rights, here and in the three lookups that follow.
bool CmdTable::GetModerRights(uint16_t nId) const {
    const ChatCommand* lpEntry = Find(nId);
    return lpEntry && lpEntry->fForModer;
}

bool CmdTable::GetAllRights(uint16_t nId) const {
    const ChatCommand* lpEntry = Find(nId);
    return lpEntry && lpEntry->fForAll;
}

bool CmdTable::GetModerRightsByName(const String& strName) const {
    const ChatCommand* lpEntry = FindWord(strName);
    return lpEntry && lpEntry->fForModer;
}

bool CmdTable::GetAllRightsByName(const String& strName) const {
    const ChatCommand* lpEntry = FindWord(strName);
    return lpEntry && lpEntry->fForAll;
}

// 0 means that no entry has the word; no built-in command uses that id.
uint16_t CmdTable::GetCommandId(const String& strName) const {
    const ChatCommand* lpEntry = FindWord(strName);
    return lpEntry ? lpEntry->nId : 0;
}

// An unknown id gives an empty string, as it does for the hint and the description below.
String CmdTable::GetCommandName(uint16_t nId) const {
    const ChatCommand* lpEntry = Find(nId);
    return lpEntry ? lpEntry->strName : String();
}

String CmdTable::GetCommandParam(uint16_t nId) const {
    const ChatCommand* lpEntry = Find(nId);
    return lpEntry ? lpEntry->strParam : String();
}

String CmdTable::GetCommandAbout(uint16_t nId) const {
    const ChatCommand* lpEntry = Find(nId);
    return lpEntry ? lpEntry->strAbout : String();
}

// Counted by a walk on every call; no running total is kept. ReadCommandsIni uses the result as
// the highest built-in id.
uint16_t CmdTable::GetCmdCount() const {
    uint16_t nCount = 0;
    for (const ChatCommand* lpEntry = lpFirst; lpEntry; lpEntry = lpEntry->lpNext) {
        ++nCount;
    }
    return nCount;
}

// The position lives in the caller's cursor and not in the table, so several walks can run side by
// side. A cursor must not outlive the table, since it points straight at an entry.
void CmdTable::ResetSearch(CommandCursor& cursor) const { cursor.lpNext = lpFirst; }

bool CmdTable::GetNextCommand(CommandCursor& cursor, uint16_t& nId, CommandOptions& options,
                              String& strName, String& strAbout) const {
    String strParam;
    return GetNextCommand(cursor, nId, options, strName, strParam, strAbout);
}

// Copies one entry out and moves the cursor on. At the end it returns false and leaves the output
// arguments untouched. Once the last entry has been handed out the cursor is null, so a command
// added after that is not seen until ResetSearch.
bool CmdTable::GetNextCommand(CommandCursor& cursor, uint16_t& nId, CommandOptions& options,
                              String& strName, String& strParam, String& strAbout) const {
    const ChatCommand* lpEntry = cursor.lpNext;
    if (!lpEntry) {
        return false;
    }
    nId = lpEntry->nId;
    options.fForAll = lpEntry->fForAll;
    options.fForModer = lpEntry->fForModer;
    strName = lpEntry->strName;
    strParam = lpEntry->strParam;
    strAbout = lpEntry->strAbout;
    cursor.lpNext = lpEntry->lpNext;
    return true;
}

// Adds the rows in id order, which gives a fresh table the ids 1 to 32 without a gap. Results are
// not looked at: a second call would have each row refused as kCmdIdTaken and change nothing.
void CmdTable::AddBuiltInCommands() {
    for (const BuiltInCommand& row : kBuiltInCommands) {
        CommandOptions options;
        options.fForAll = row.fForAll;
        AddCommand(row.nId, options, String(row.szWord), String(row.szParam), String(row.szAbout));
    }
}

// Call it once, after AddBuiltInCommands. Every entry present on entry is taken for a built-in
// one, so the ids must run from 1 without a gap.
void CmdTable::ReadCommandsIni() {
    // The INI store keeps process-wide parser state: no two stores at once.
    NamedLockGuard iniGuard(hSemIniFile);
    TMemIniFile ini(WorkPath(kCommandsFileName));
    // Without a loaded file the table keeps its built-in words and texts.
    if (!ini.IsLoaded()) {
        return;
    }
    ReportDamagedLines(ini, kCommandsFileName);
    uint16_t nBuiltIn = GetCmdCount();
    for (uint16_t nId = 1; nId <= nBuiltIn; ++nId) {
        String strSection = SectionName(nId);
        // The fallback is the table's current text, so a section that is missing or sets only some
        // keys changes nothing else.
        String strName = OperatorText(ini, strSection, kIniCmdName, GetCommandName(nId));
        String strParam = OperatorText(ini, strSection, kIniCmdParam, GetCommandParam(nId));
        String strAbout = OperatorText(ini, strSection, kIniCmdAbout, GetCommandAbout(nId));
        // The file can only raise a flag of a built-in command: "false" or a missing key leaves it
        // as it is.
        if (ini.ReadString(strSection, kIniCmdRights, "") == "true") {
            SetEnableForModerators(nId, true);
        }
        if (ini.ReadString(strSection, kIniCmdOwnFlag, "") == "true") {
            SetEnableForAll(nId, true);
        }
        // The word is checked against the table as it stands at this id. If section 1 asks for
        // "/out" while id 2 still has it, the change is refused and the hint and description of
        // section 1 are dropped with it; flags raised above stay raised.
        ChangeCommand(nId, strName, strParam, strAbout);
    }
    // The added commands are the sections that follow the built-in ids without a gap,
    // whatever "count" says (the save writes the true number); ids are 16-bit.
    for (uint32_t nId = nBuiltIn + 1u; nId <= 0xFFFF; ++nId) {
        // The counter is 32 bits wide so that the loop can end: a 16-bit one would wrap from 65535
        // to 0 and never pass 0xFFFF. The cast loses nothing within the loop's range.
        String strSection = SectionName(static_cast<uint16_t>(nId));
        // With 32 built-in commands and sections 33, 34 and 36, the commands 33 and 34 are added
        // and 36 is not reached.
        if (!ini.SectionExists(strSection)) {
            break;
        }
        CommandOptions options;
        options.fForAll = ini.ReadString(strSection, kIniCmdOwnFlag, "") == "true";
        options.fForModer = ini.ReadString(strSection, kIniCmdRights, "") == "true";
        // There is no built-in text to fall back on, so the values are taken as they stand. A
        // section with an empty word, or one already taken, is refused by AddCommand and the loop
        // goes on to the next id.
        AddCommand(static_cast<uint16_t>(nId), options, ini.ReadString(strSection, kIniCmdName, ""),
                   ini.ReadString(strSection, kIniCmdParam, ""),
                   ini.ReadString(strSection, kIniCmdAbout, ""));
    }
}

namespace {

// A text that the file cannot give back unchanged keeps the file's own value rather than
// being written damaged.
void WriteText(TMemIniFile& ini, const String& strSection, const char* szKey,
               const String& strText) {
    if (IsIniStorable(strText)) {
        ini.WriteString(strSection, szKey, strText);
    }
}

// The callback that WriteCommandsIni hands to UpdateIniAtomic; lpContext must be the CmdTable
// itself, since the cast cannot check it.
void EditCommands(TMemIniFile& ini, void* lpContext) {
    const CmdTable& table = *static_cast<const CmdTable*>(lpContext);
    // A placeholder, overwritten after the walk with the number of entries, built-in and added
    // together.
    ini.WriteInteger(kIniMeta, kIniMetaCount, 0);
    int nCount = 0;
    CommandCursor cursor;
    table.ResetSearch(cursor);
    uint16_t nId = 0;
    CommandOptions options;
    String strName, strParam, strAbout;
    while (table.GetNextCommand(cursor, nId, options, strName, strParam, strAbout)) {
        // Sections are named by the entry's id and not by its place in the list, so
        // ReadCommandsIni finds each one under the same id again.
        String strSection = SectionName(nId);
        WriteText(ini, strSection, kIniCmdName, strName);
        WriteText(ini, strSection, kIniCmdParam, strParam);
        WriteText(ini, strSection, kIniCmdAbout, strAbout);
        ini.WriteString(strSection, kIniCmdRights, options.fForModer ? "true" : "false");
        ++nCount;
    }
    ini.WriteInteger(kIniMeta, kIniMetaCount, nCount);
}

}  // namespace

// Takes the same lock as ReadCommandsIni and holds it through the whole update, because
// EditCommands works on an open INI store. OnSaveOpts turns a false result into a failed save.
bool CmdTable::WriteCommandsIni() {
    NamedLockGuard iniGuard(hSemIniFile);
    return UpdateIniAtomic(WorkPath(kCommandsFileName), 0, EditCommands, this);
}
