// `vorbel options show [DIR]` and `vorbel options set [DIR] NAME=VALUE ...`: the binary
// options.dat read and changed through the bot's own loading, checks and saving code, so the
// tool can never read or write the file differently from the bot.
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "settings/Console.h"
#include "settings/Settings.h"
#include "settings/WorkDir.h"

int OptionsCmd(int argc, char** argv);

namespace {

void PrintHelp(FILE* f) {
    std::fprintf(f, "usage: vorbel options show [DIR]\n"
                    "       vorbel options set [DIR] NAME=VALUE ...\n"
                    "Shows or changes options.dat in the working directory DIR (default: the\n"
                    "current directory). NAME is an option flag (fBot=off, fHist=on, ...) or one\n"
                    "of:\n");
    for (std::size_t i = 0; i < kValueSettingCount; ++i) {
        std::fprintf(f, "  %-16s %s\n", kValueSettings[i].szName, kValueSettings[i].szAbout);
    }
    std::fprintf(f, "Passwords are shown only as set or unset; a password given as \"-\"\n"
                    "(szAdminPassword=-) is read from standard input.\n");
}

bool IsDirectory(const char* szPath) {
    struct stat st;
    return stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const String& strPath) {
    struct stat st;
    return stat(strPath.c_str(), &st) == 0;
}

const char* OnOff(bool fValue) { return fValue ? "on" : "off"; }
const char* SetUnset(const char* szPassword) { return szPassword[0] ? "set" : "unset"; }

int Show() {
    String strPath = WorkPath(kOptionsFileName);
    if (!FileExists(strPath)) {
        std::printf("%s does not exist: these are the defaults (vorbel init writes it)\n\n",
                    strPath.c_str());
    }
    LoadOptionsFile();
    LoadBotTexts();
    std::printf("Option flags:\n");
    for (std::size_t i = 0; i < kOptionFlagCount; ++i) {
        const OptionFlag& flag = kOptionFlags[i];
        std::printf("  %-20s %-4s %s\n", flag.szName, OnOff(*flag.lpFlag),
                    flag.szLabel ? flag.szLabel : flag.szAbout);
    }
    std::printf("Times:\n");
    std::printf("  %-20s %u s\n", "nTimeReconnect", unsigned(nTimeReconnect));
    std::printf("  %-20s %u s\n", "nTimeSndPing", unsigned(nTimeSndPing));
    std::printf("  %-20s %u s\n", "nTimeWaitPing", unsigned(nTimeWaitPing));
    std::printf("  %-20s %u s\n", "nTimeSetup", SetupStageSeconds());
    std::printf("Limits:\n");
    std::printf("  %-20s %u\n", "nUserLimit", unsigned(nUserLimit));
    std::printf("  %-20s %u\n", "nLoginLimit", unsigned(CurrentLoginLimit()));
    std::printf("  %-20s %u lines in %u s\n", "nFloodLines", FloodLines(), FloodSeconds());
    std::printf("Names:\n");
    std::printf("  %-20s %s\n", "strFolderName", strFolderName.c_str());
    std::printf("  %-20s %s\n", "strSkinName", Cp1251ToUtf8(strSkinName.c_str()).c_str());
    std::printf("Passwords:\n");
    std::printf("  %-20s %s\n", "szAdminPassword", SetUnset(szAdminPassword));
    std::printf("  %-20s %s\n", "szModerPassword", SetUnset(szModerPassword));
    LoadLoginHost();
    std::printf("Login host (AccList.ini [User] Host):\n  %s:%s\n", szLoginHost, szLoginPort);
    String strWarning = LoginHostWarning();
    if (!strWarning.IsEmpty()) {
        std::printf("  %s\n", strWarning.c_str());
    }
    return 0;
}

// Edits (insert, delete, replace a letter, case ignored) from one name to the other.
std::size_t Distance(const std::string& strA, const std::string& strB) {
    std::vector<std::size_t> vRow(strB.size() + 1);
    for (std::size_t j = 0; j <= strB.size(); ++j) {
        vRow[j] = j;
    }
    for (std::size_t i = 1; i <= strA.size(); ++i) {
        std::size_t nDiagonal = vRow[0];
        vRow[0] = i;
        for (std::size_t j = 1; j <= strB.size(); ++j) {
            std::size_t nAbove = vRow[j];
            bool fSame = std::tolower(static_cast<unsigned char>(strA[i - 1])) ==
                         std::tolower(static_cast<unsigned char>(strB[j - 1]));
            vRow[j] = std::min({vRow[j] + 1, vRow[j - 1] + 1, nDiagonal + (fSame ? 0 : 1)});
            nDiagonal = nAbove;
        }
    }
    return vRow[strB.size()];
}

// A real name within two edits of an unknown one ("fbot", "nUserLimt"), or null.
const char* SuggestName(const char* szName) {
    constexpr std::size_t kNear = 2;
    const char* szBest = nullptr;
    std::size_t nBest = kNear + 1;
    auto consider = [&](const char* szCandidate) {
        std::size_t nDistance = Distance(szName, szCandidate);
        if (nDistance < nBest) {
            nBest = nDistance;
            szBest = szCandidate;
        }
    };
    for (std::size_t i = 0; i < kOptionFlagCount; ++i) {
        consider(kOptionFlags[i].szName);
    }
    for (std::size_t i = 0; i < kValueSettingCount; ++i) {
        consider(kValueSettings[i].szName);
    }
    return szBest;
}

// The password's row, or null for any other name.
const ValueSetting* PasswordRow(const std::string& strName) {
    const ValueSetting* lpRow = FindValueSetting(strName.c_str());
    return lpRow != nullptr && lpRow->kind == ValueKind::kPassword ? lpRow : nullptr;
}

// A password given as "-" is read from standard input, so that it need not appear in the
// process list or the shell's history. On a terminal it asks for it and does not show what
// is typed; from a pipe it reads one line.
std::string ReadPasswordLine(const std::string& strName) {
    bool fTerminal = isatty(STDIN_FILENO) == 1;
    termios tioSaved{};
    bool fEchoOff = false;
    if (fTerminal) {
        // Echo off before the prompt: switching it off discards what was typed so far, which
        // must not be a password typed in answer to the prompt already shown.
        if (tcgetattr(STDIN_FILENO, &tioSaved) == 0) {
            termios tioQuiet = tioSaved;
            tioQuiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tioQuiet.c_lflag |= ECHONL;
            fEchoOff = tcsetattr(STDIN_FILENO, TCSAFLUSH, &tioQuiet) == 0;
        }
        std::fprintf(stderr, "%s (not shown): ", strName.c_str());
        std::fflush(stderr);
    }
    std::string strLine;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
        if (c != '\r') {
            strLine += static_cast<char>(c);
        }
    }
    if (fEchoOff) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &tioSaved);
    }
    return strLine;
}

int Set(const std::vector<std::string>& vAssignments) {
    if (vAssignments.empty()) {
        std::fprintf(stderr, "vorbel options set: give at least one NAME=VALUE\n");
        return 2;
    }
    LoadOptionsFile();
    // Every assignment is checked before anything is written: one bad value changes nothing.
    for (const std::string& strAssignment : vAssignments) {
        std::size_t nEquals = strAssignment.find('=');
        std::string strName = strAssignment.substr(0, nEquals);
        std::string strValue = nEquals == std::string::npos ? ""
                                                            : strAssignment.substr(nEquals + 1);
        if (PasswordRow(strName) && strValue == "-") {
            strValue = ReadPasswordLine(strName);
        }
        String strError;
        if (nEquals == std::string::npos || strName.empty()) {
            std::fprintf(stderr, "vorbel options set: '%s' is not NAME=VALUE\n",
                         strAssignment.c_str());
            return 2;
        }
        if (!SetSettingByName(strName.c_str(), strValue.c_str(), strError)) {
            // Only a name the program does not know gets a guess.
            bool fUnknown = strError == "unknown setting";
            const char* szSuggestion = fUnknown ? SuggestName(strName.c_str()) : nullptr;
            std::fprintf(stderr, "vorbel options set: %s: %s%s%s%s\n", strName.c_str(),
                         strError.c_str(), szSuggestion ? " (did you mean " : "",
                         szSuggestion ? szSuggestion : "", szSuggestion ? "?)" : "");
            if (!szSuggestion && fUnknown) {
                std::fprintf(stderr, "(vorbel options show lists the names)\n");
            }
            std::fprintf(stderr, "nothing was changed\n");
            return 1;
        }
    }
    // A value the bot would change when it reads the file is refused, not stored changed.
    bool fWaitGiven = false;
    for (const std::string& strAssignment : vAssignments) {
        fWaitGiven = fWaitGiven || strAssignment.rfind("nTimeWaitPing=", 0) == 0;
    }
    String strClamp = TimesChangedOnLoad(fWaitGiven);
    if (!strClamp.IsEmpty()) {
        std::fprintf(stderr, "vorbel options set: %s\nnothing was changed\n", strClamp.c_str());
        return 1;
    }
    if (!SaveOptionsFile(1)) {
        std::fprintf(stderr, "vorbel options set: cannot write %s; nothing was changed\n",
                     WorkPath(kOptionsFileName).c_str());
        return 1;
    }
    for (const std::string& strAssignment : vAssignments) {
        std::string strName = strAssignment.substr(0, strAssignment.find('='));
        if (const ValueSetting* lpRow = PasswordRow(strName)) {
            std::printf("set %s (%s)\n", strName.c_str(), SetUnset(*lpRow->lpSecret));
        } else {
            std::printf("set %s\n", strAssignment.c_str());
        }
    }
    return 0;
}

}  // namespace

int OptionsCmd(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        PrintHelp(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::string strAction = argv[1];
    int nNext = 2;
    std::string strDir = ".";
    if (nNext < argc && std::strchr(argv[nNext], '=') == nullptr) {
        strDir = argv[nNext++];
    }
    if (!IsDirectory(strDir.c_str())) {
        std::fprintf(stderr, "vorbel options: %s is not a directory\n", strDir.c_str());
        return 1;
    }
    SetWorkDir(strDir.c_str());
    ResetSettings();
    if (strAction == "show") {
        if (nNext < argc) {
            std::fprintf(stderr, "vorbel options show: unexpected argument '%s'\n", argv[nNext]);
            return 2;
        }
        return Show();
    }
    if (strAction == "set") {
        return Set(std::vector<std::string>(argv + nNext, argv + argc));
    }
    std::fprintf(stderr, "vorbel options: unknown action '%s' (show or set)\n", strAction.c_str());
    return 2;
}
