// `vorbel init [--force] [DIR]`: writes a complete working directory that the bot can load
// and save into (options.dat with the defaults, AccList.ini, Commands.ini, the bot texts),
// built from the same tables the bot uses. Existing files are kept unless --force is given.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "runtime/AtomicFile.h"
#include "runtime/IniValue.h"
#include "settings/Settings.h"
#include "settings/WorkDir.h"

// Generates the default files in memory and writes each one that is absent, or all of them with
// --force. A table pairs each file name with the function that builds its text and with its
// permissions, and InitCmd walks that table once the directory exists and has been set as the
// working directory. A failed write does not stop the remaining files, but makes the command
// return 1. Bad arguments return 2 before anything is created.
int InitCmd(int argc, char** argv);

namespace {

std::string OptionsFileText() {
    unsigned char abFile[kOptionsFileSize];
    BuildDefaultOptionsFile(abFile);
    // The file is binary, so the size is passed explicitly; a plain C string conversion would stop
    // at the first zero byte.
    return std::string(reinterpret_cast<const char*>(abFile), sizeof abFile);
}

std::string ContactsFileText() {
    // The first rows of kLoginWords and kCharsetWords become the written defaults, so reordering
    // those tables changes new files. UIN and password are left blank for the operator, and the
    // count of 0 matches the empty accounts section.
    return std::string("[") + kIniUser + "]\n" + kIniUserUIN + "=\n" + kIniUserName + "=" +
           kDefaultOwnNick + "\n" + kIniUserPass + "=\n" + kIniUserHost + "=" + kDefaultLoginHost +
           ":" + kDefaultLoginPort + "\n" + kIniUserLogin + "=" + kLoginWords[0].szWord + "\n" +
           kIniUserCharset + "=" + kCharsetWords[0].szWord + "\n\n[" + kIniAccounts + "]\n" +
           kIniCount + "=0\n";
}

// One section per built-in command with its word, hint and description, so that the
// operator can edit them and the bot's save has every section to write into.
std::string CommandsFileText() {
    // A local table filled only with the built-in commands. The count in the header and the
    // sections below come from this same table.
    CmdTable table;
    table.AddBuiltInCommands();
    std::string strText = std::string("[") + kIniMeta + "]\n" + kIniMetaCount + "=" +
                          std::to_string(table.GetCmdCount()) + "\n";
    CommandCursor cursor;
    table.ResetSearch(cursor);
    uint16_t nId = 0;
    CommandOptions options;
    String strName, strParam, strAbout;
    while (table.GetNextCommand(cursor, nId, options, strName, strParam, strAbout)) {
        // The section name is the command's number, so command 7 is written under [7].
        strText += "\n[" + std::to_string(nId) + "]\n";
        strText += std::string(kIniCmdName) + "=" + IniQuote(strName).c_str() + "\n";
        strText += std::string(kIniCmdParam) + "=" + IniQuote(strParam).c_str() + "\n";
        strText += std::string(kIniCmdAbout) + "=" + IniQuote(strAbout).c_str() + "\n";
        strText += std::string(kIniCmdRights) + "=" + (options.fForModer ? "true" : "false") + "\n";
    }
    return strText;
}

std::string BotInfoText() { return kDefaultBotInfo; }
std::string BotHelloText() { return kDefaultBotHelo; }

// The text is held as a function, so it is built only for a file that is really going to be
// written.
struct InitFile {
    const char* szName;
    std::string (*lpText)();
    unsigned nMode;
};

// Files are written and reported in this order. The first two have places for passwords and
// therefore get the secret mode.
const InitFile kInitFiles[] = {
    {kOptionsFileName, OptionsFileText, kSecretFileMode},
    {kContactsFileName, ContactsFileText, kSecretFileMode},
    {kCommandsFileName, CommandsFileText, kPlainFileMode},
    {kBotInfoFileName, BotInfoText, kPlainFileMode},
    {kBotHelloFileName, BotHelloText, kPlainFileMode},
};

void PrintHelp(FILE* f) {
    std::fprintf(f, "usage: vorbel init [--force] [DIR]\n"
                    "Writes the bot's working directory DIR (default: the current directory):\n"
                    "options.dat (defaults), AccList.ini (fill in [User] UIN, Pass, Host),\n"
                    "Commands.ini, BotInfo.txt and BotHello.txt. Existing files are kept;\n"
                    "--force overwrites them.\n");
}

bool IsDirectory(const std::string& strPath) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory is accepted too.
    return stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int InitCmd(int argc, char** argv) {
    bool fForce = false;
    const char* szDir = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--force") == 0) {
            fForce = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintHelp(stdout);
            return 0;
        } else if (argv[i][0] == '-' || szDir) {
            std::fprintf(stderr, "vorbel init: unexpected argument '%s'\n", argv[i]);
            PrintHelp(stderr);
            return 2;
        } else {
            szDir = argv[i];
        }
    }
    std::string strDir = szDir ? szDir : ".";
    // mkdir creates one level only: for a/b, a must already exist. If the path names an ordinary
    // file, mkdir fails as well and the error is reported.
    if (!IsDirectory(strDir) && mkdir(strDir.c_str(), 0755) != 0) {
        std::fprintf(stderr, "vorbel init: cannot create the directory %s: %s\n", strDir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Must come before the first WorkPath call below, which builds the file paths.
    SetWorkDir(strDir.c_str());
    int nFailed = 0;
    for (const InitFile& file : kInitFiles) {
        String strPath = WorkPath(file.szName);
        struct stat st;
        // Anything found under the name counts as existing, even an empty file.
        if (!fForce && stat(strPath.c_str(), &st) == 0) {
            std::printf("kept    %s (it exists; --force overwrites it)\n", strPath.c_str());
            continue;
        }
        std::string strText = file.lpText();
        if (!WriteFileAtomic(strPath, strText.data(), strText.size(), file.nMode)) {
            std::fprintf(stderr, "vorbel init: cannot write %s: %s\n", strPath.c_str(),
                         std::strerror(errno));
            ++nFailed;
            continue;
        }
        std::printf("wrote   %s\n", strPath.c_str());
    }
    // After a failure the closing hints are left out, since the file they refer to may not have
    // been written.
    if (nFailed > 0) {
        return 1;
    }
    String strWarning = LoginHostWarning();
    if (!strWarning.IsEmpty()) {
        std::printf("%s: %s\n", WorkPath(kContactsFileName).c_str(), strWarning.c_str());
    }
    std::printf("Next: put the bot's UIN and password into [User] of %s.\n",
                WorkPath(kContactsFileName).c_str());
    return 0;
}
