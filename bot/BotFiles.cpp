// The whole load and save of the settings' and the bot's files, and the bot's own: the
// ban list, read into the roster and written from it.
#include "bot/BotFiles.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "runtime/AtomicFile.h"
#include "runtime/MyWinFuncs.h"
#include "settings/Console.h"
#include "settings/Settings.h"
#include "settings/WorkDir.h"

namespace {

constexpr std::size_t kMaxBanNickname = 63;

// A ban file the start-up could not read whole is never written back: the save would cut it
// to what the roster holds.
bool fBanFileHeld = false;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void LoadBanList() {
    fBanFileHeld = false;
    std::string strData;
    if (!lpclList) {
        return;
    }
    WholeRead eRead = ReadFileWhole(WorkPath(kBanFileName), strData);
    if (eRead == WholeRead::kFailed) {
        fBanFileHeld = true;
        String strLine;
        strLine.sprintf("Settings: %s could not be read whole (%s); its bans are not applied and "
                        "the file is left as it is",
                        kBanFileName, std::strerror(errno));
        OutToConsole(strLine, false);
        return;
    }
    std::size_t nPos = 0;
    while (nPos < strData.size()) {
        std::size_t nEnd = strData.find('\n', nPos);
        if (nEnd == std::string::npos) {
            nEnd = strData.size();
        }
        std::string strLine = strData.substr(nPos, nEnd - nPos);
        nPos = nEnd + 1;
        if (!strLine.empty() && strLine.back() == '\r') {
            strLine.pop_back();
        }
        std::size_t nStart = strLine.find_first_not_of(' ');
        if (nStart == std::string::npos) {
            continue;
        }
        std::size_t nStop = strLine.find(' ', nStart);
        if (nStop == std::string::npos) {
            nStop = strLine.size();
        }
        String strUIN = strLine.substr(nStart, nStop - nStart).c_str();
        if (lpclList->SetBanByUIN(strUIN, true)) {
            continue;
        }
        // The file's own separator " - " is exact; other lines skip digits, blanks and "-"
        // as far as they go.
        std::size_t nName = nStop;
        if (strLine.compare(nStop, 3, " - ") == 0) {
            nName = nStop + 3;
        } else {
            while (nName < strLine.size() &&
                   (IsDigit(strLine[nName]) || strLine[nName] == ' ' || strLine[nName] == '-')) {
                ++nName;
            }
        }
        String strName = strLine.substr(nName, kMaxBanNickname).c_str();
        if (lpclList->AddContact(strUIN, strName) == kAddUINTaken) {
            lpclList->RenameContact(strUIN, strName);
        }
        lpclList->SetBanByUIN(strUIN, true);
    }
}

void LoadOpts() {
    fNightFormula = true;
    // Nothing else writes these files while the bot starts: a temporary file beside one is
    // what a save cut short by the end of the process left.
    const char* const kSavedFiles[] = {kOptionsFileName,  kBanFileName,      kBotInfoFileName,
                                       kBotHelloFileName, kContactsFileName, kCommandsFileName};
    for (const char* szFile : kSavedFiles) {
        RemoveLeftoverTemporaries(WorkPath(szFile));
    }
    LoadBanList();
    LoadOptionsFile();
    LoadBotTexts();
    if (lpctCommandsTable) {
        lpctCommandsTable->ReadCommandsIni();
    }
    LoadLoginHost();
}

bool OnSaveOpts(int nQuiet) {
    bool fOk = SaveWindowBlock();
    if (lpctCommandsTable && !lpctCommandsTable->WriteCommandsIni()) {
        fOk = false;
    }
    return fOk;
}

bool SaveBanList(int nQuiet) {
    if (fBanFileHeld) {
        String strLine;
        strLine.sprintf("Settings: %s was not read whole at start-up; it is left as it is",
                        kBanFileName);
        OutToConsole(strLine, false);
        return false;
    }
    std::string strText;
    if (lpclList) {
        for (const ContactData& entry : lpclList->Snapshot()) {
            if (entry.fBan) {
                strText += entry.strUIN.c_str();
                strText += " - ";
                strText += entry.strName.c_str();
                strText += "\r\n";
            }
        }
    }
    if (!WriteFileAtomic(WorkPath(kBanFileName), strText.data(), strText.size(), 0)) {
        if (nQuiet == 0) {
            MessageBox(nullptr, "Ban list saving is disable. The options.dat file is unavailable.",
                       kErrorCaption, 0);
        }
        return false;
    }
    return true;
}

bool SaveOpts(int nQuiet) {
    bool fOk = OnSaveOpts(nQuiet);
    fOk = SaveOptionsFile(nQuiet) && fOk;
    // The bot texts are skipped silently when they cannot be written.
    SaveBotTexts();
    fOk = SaveBanList(nQuiet) && fOk;
    // Contacts that only a command added (/add, /login) reach the file here too.
    if (lpclList && !lpclList->SaveListToIni(nQuiet != 0)) {
        fOk = false;
    }
    return fOk;
}
