// `vorbel docs`: the reference tables of the operator's guide printed as markdown from the
// code's own tables (option flags, value settings, the command table with its rights), and
// `vorbel docs update FILE` to rewrite the generated sections of a guide in place.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "plugin/IcqPlug.h"
#include "settings/Settings.h"

int DocsCmd(int argc, char** argv);

namespace {

// Table cells: a pipe would end the cell, a line end the row.
std::string Cell(const std::string& strText) {
    std::string strOut;
    for (char c : strText) {
        if (c == '|') {
            strOut += "\\|";
        } else if (c == '\r' || c == '\n') {
            strOut += ' ';
        } else {
            strOut += c;
        }
    }
    return strOut;
}

std::string Code(const std::string& strText) { return "`" + strText + "`"; }

std::string OptionsTable() {
    std::ostringstream out;
    out << "| Flag | Byte.bit in options.dat | Default | Shown by `/opt` as | What it does |\n"
        << "|---|---|---|---|---|\n";
    for (std::size_t i = 0; i < kOptionFlagCount; ++i) {
        const OptionFlag& flag = kOptionFlags[i];
        out << "| " << Code(flag.szName) << " | " << int(flag.nByte) << "." << int(flag.nBit)
            << " | " << (flag.fDefault ? "on" : "off") << " | "
            << (flag.szLabel ? Cell(flag.szLabel) : std::string("-")) << " | "
            << Cell(flag.szAbout ? flag.szAbout : "") << " |\n";
    }
    return out.str();
}

// A setting's value as the bot has it after ResetSettings (its default), as the bot uses it.
std::string DefaultOf(const ValueSetting& row) {
    switch (row.kind) {
    case ValueKind::kWord: return std::to_string(row.lpWord->load());
    case ValueKind::kKnownWord: return std::to_string(row.pfnInEffect());
    case ValueKind::kLoginLimit: return std::to_string(CurrentLoginLimit());
    case ValueKind::kLetters: return Code(row.lpText->c_str());
    case ValueKind::kPassword: return (*row.lpSecret)[0] ? "set" : "unset";
    }
    return "-";
}

std::string SettingsTable() {
    ResetSettings();
    std::ostringstream out;
    out << "| Setting | Default | What it is |\n|---|---|---|\n";
    for (std::size_t i = 0; i < kValueSettingCount; ++i) {
        const ValueSetting& row = kValueSettings[i];
        out << "| " << Code(row.szName) << " | " << DefaultOf(row) << " | " << Cell(row.szAbout)
            << " |\n";
    }
    return out.str();
}

std::string CommandsTable() {
    CmdTable table;
    table.AddBuiltInCommands();
    std::ostringstream out;
    out << "| Id | Command | Who may use it | Moderators need `Rights` | Listed by `/?` for "
           "everyone | What it does |\n"
        << "|---|---|---|---|---|---|\n";
    CommandCursor cursor;
    table.ResetSearch(cursor);
    uint16_t nId = 0;
    CommandOptions options;
    String strName, strParam, strAbout;
    while (table.GetNextCommand(cursor, nId, options, strName, strParam, strAbout)) {
        const BuiltInCommand* lpDoc = FindBuiltInCommand(nId);
        std::string strUsage = strName.c_str();
        if (!strParam.IsEmpty()) {
            strUsage += " ";
            strUsage += strParam.c_str();
        }
        out << "| " << nId << " | " << Code(Cell(strUsage)) << " | "
            << (lpDoc ? lpDoc->szWho : "undocumented") << " | "
            << (lpDoc && lpDoc->fNeedsModerFlag ? "yes" : "no") << " | "
            << (options.fForAll ? "yes" : "no") << " | " << Cell(strAbout.c_str()) << " |\n";
    }
    return out.str();
}

// What scripts get, by native or callback name: the declaration vorbel.inc must hold and what
// it does. The natives' names come from the table the plugin registers.
struct ScriptDoc {
    const char* szName;
    const char* szDeclaration;
    const char* szWhat;
};

const ScriptDoc kScriptDocs[] = {
    {"icqconnect", "native icqconnect();",
     "Starts the bot (once per server process): it reads the working directory's files and "
     "logs in with the account of `AccList.ini` on threads of its own. Returns 1."},
    {"icqdisconnect", "native icqdisconnect();",
     "Ends the bot's start-up worker; the ICQ connection and the chat keep running. Returns 1."},
    {"icqsendmessage", "native icqsendmessage(const text[]);",
     "Sends the text to every chat member, in the name of the bot's own account. Returns 1."},
    {"icqsendtoname", "native icqsendtoname(const name[], const text[]);",
     "Sends the text to the roster contact with that nickname (an unknown one: nothing). "
     "Returns 1."},
    {"icqsendonuin", "native icqsendonuin(const uin[], const text[]);",
     "Sends the text to that ICQ number, given as a string. Returns 1."},
    {"icqmembercount", "native icqmembercount();",
     "The number of chat members as of the last change of the chat (the people: the bot's own "
     "account is not counted)."},
    {"icqgetmember", "native icqgetmember(index, name[], uin[], size = sizeof name);",
     "Copies member `index` (0 to `icqmembercount() - 1`) into `name[]` and `uin[]`, each cut "
     "to `size - 1` characters, and returns 1; out of range it returns 0 and leaves them."},
    {kOnICQMessage, "forward OnICQMessage(name[], text[]);",
     "A chat line that is not a command: a member's, or one the operator typed on the "
     "console."},
    {kOnICQJoin, "forward OnICQJoin(name[], uin[]);", "Someone entered the chat."},
    {kOnICQLeave, "forward OnICQLeave(name[], uin[], reason);",
     "A member left the chat, for one of the reasons below."},
};

const char* const kCallbacks[] = {kOnICQMessage, kOnICQJoin, kOnICQLeave};

const ScriptDoc* FindScriptDoc(const std::string& strName) {
    for (const ScriptDoc& doc : kScriptDocs) {
        if (strName == doc.szName) {
            return &doc;
        }
    }
    return nullptr;
}

std::string ScriptRow(const std::string& strName) {
    const ScriptDoc* lpDoc = FindScriptDoc(strName);
    return "| " + Code(lpDoc ? lpDoc->szDeclaration : strName) + " | " +
           (lpDoc ? lpDoc->szWhat : "undocumented") + " |\n";
}

std::string ScriptTable() {
    std::string strOut = "| Declaration in `vorbel.inc` | What it does |\n|---|---|\n";
    for (const AMX_NATIVE_INFO* lpNative = PluginNatives; lpNative->name; ++lpNative) {
        strOut += ScriptRow(lpNative->name);
    }
    for (const char* szCallback : kCallbacks) {
        strOut += ScriptRow(szCallback);
    }
    return strOut;
}

// The reasons OnICQLeave passes, with the names vorbel.inc defines for them.
struct ReasonDoc {
    const char* szConstant;
    int nValue;
    const char* szWhy;
};

const ReasonDoc kReasonDocs[] = {
    {"ICQ_LEAVE_LEFT", kLeaveLeft, "the member typed `/out`"},
    {"ICQ_LEAVE_KICKED", kLeaveKicked,
     "an administrator or moderator took the member out (`/kick`, `/sub`)"},
    {"ICQ_LEAVE_BANNED", kLeaveBanned,
     "the member was banned (`/ban`, the ban list, too many wrong passwords)"},
    {"ICQ_LEAVE_OFFLINE", kLeaveOffline, "the member went off-line or could no longer be reached"},
};

std::string ReasonsTable() {
    std::ostringstream out;
    out << "| Constant | Value | Why the member left |\n|---|---|---|\n";
    for (const ReasonDoc& reason : kReasonDocs) {
        out << "| " << Code(reason.szConstant) << " | " << reason.nValue << " | " << reason.szWhy
            << " |\n";
    }
    return out.str();
}

struct Section {
    const char* szName;
    std::string (*lpMake)();
};

// clang-format off
const Section kSections[] = {
    {"options", OptionsTable},
    {"settings", SettingsTable},
    {"commands", CommandsTable},
    {"script", ScriptTable},
    {"leave-reasons", ReasonsTable},
};
// clang-format on

const Section* FindSection(const std::string& strName) {
    for (const Section& section : kSections) {
        if (strName == section.szName) {
            return &section;
        }
    }
    return nullptr;
}

// A guide marks each generated table with an opening and a closing comment line.
std::string BeginMarker(const char* szName) {
    return std::string("<!-- generated by `vorbel docs ") + szName + "`; do not edit -->";
}
const char kEndMarker[] = "<!-- end of generated table -->";

// Replaces the text between every pair of markers with the program's table; false with a
// message when a marker has no end.
bool UpdateGuide(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vorbel docs: cannot read %s\n", strPath.c_str());
        return false;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string strText = buffer.str();
    std::string strOut;
    std::size_t nPos = 0;
    int nReplaced = 0;
    while (true) {
        std::size_t nBest = std::string::npos;
        const Section* lpSection = nullptr;
        for (const Section& section : kSections) {
            std::size_t n = strText.find(BeginMarker(section.szName), nPos);
            if (n < nBest) {
                nBest = n;
                lpSection = &section;
            }
        }
        if (!lpSection) {
            break;
        }
        std::string strBegin = BeginMarker(lpSection->szName) + "\n";
        std::size_t nEnd = strText.find(kEndMarker, nBest);
        if (nEnd == std::string::npos) {
            std::fprintf(stderr, "vorbel docs: %s: the table '%s' has no end marker\n",
                         strPath.c_str(), lpSection->szName);
            return false;
        }
        strOut.append(strText, nPos, nBest - nPos);
        strOut += strBegin + lpSection->lpMake();
        nPos = nEnd;
        ++nReplaced;
    }
    strOut.append(strText, nPos, std::string::npos);
    if (strOut != strText) {
        std::string strTemp = strPath + ".tmp";
        std::ofstream out(strTemp, std::ios::binary | std::ios::trunc);
        out << strOut;
        out.close();
        if (!out || std::rename(strTemp.c_str(), strPath.c_str()) != 0) {
            std::remove(strTemp.c_str());
            std::fprintf(stderr, "vorbel docs: cannot write %s\n", strPath.c_str());
            return false;
        }
    }
    std::printf("%s: %d generated table%s, %s\n", strPath.c_str(), nReplaced,
                nReplaced == 1 ? "" : "s", strOut != strText ? "updated" : "up to date");
    return true;
}

void Usage(FILE* f) {
    std::fprintf(f, "usage: vorbel docs options    the option flags of options.dat (markdown)\n"
                    "       vorbel docs settings   the other settings the tool can set\n"
                    "       vorbel docs commands   the chat commands with their rights\n"
                    "       vorbel docs script     the natives and callbacks scripts get\n"
                    "       vorbel docs leave-reasons  the reasons OnICQLeave passes\n"
                    "       vorbel docs update FILE...  rewrite the generated tables in guides\n");
}

}  // namespace

int DocsCmd(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        Usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::string strWhat = argv[1];
    if (strWhat == "update") {
        if (argc < 3) {
            Usage(stderr);
            return 2;
        }
        bool fOk = true;
        for (int i = 2; i < argc; ++i) {
            fOk = UpdateGuide(argv[i]) && fOk;
        }
        return fOk ? 0 : 1;
    }
    const Section* lpSection = FindSection(strWhat);
    if (!lpSection || argc > 2) {
        std::fprintf(stderr, "vorbel docs: unknown table '%s'\n", strWhat.c_str());
        Usage(stderr);
        return 2;
    }
    std::fputs(lpSection->lpMake().c_str(), stdout);
    return 0;
}
