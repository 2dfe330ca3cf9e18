// The fuzz targets' shared set-up (see FuzzWorld.h).
#include "fuzz/FuzzWorld.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "bot/Interpreter.h"
#include "oscar/DGManager.h"
#include "oscar/Ssi.h"
#include "plugin/HandOff.h"
#include "runtime/ClientSocket.h"
#include "runtime/Sinhro.h"
#include "settings/Settings.h"
#include "tests/support/EngineHooksForTests.h"

namespace fuzz {

namespace {

bool fDir = false;
bool fEngine = false;
TClientSocket* lpClient = nullptr;

// A roster with a member, a moderator, an administrator, a banned contact and a stranger
// who is known but not in the chat, beside the bot's own account.
void FillRoster() {
    lpclList->AddContact(kOwnUIN, "admin");
    lpclList->SetAdminByUIN(kOwnUIN, true);
    lpclList->SetChatByUIN(kOwnUIN, true);
    lpclList->AddContact("100001", "Ann");
    lpclList->SetChatByUIN("100001", true);
    lpclList->SetOnLineByUIN("100001", true);
    lpclList->AddContact("100002", "Mod");
    lpclList->SetModerByUIN("100002", true);
    lpclList->SetChatByUIN("100002", true);
    lpclList->AddContact("100003", "Boss");
    lpclList->SetAdminByUIN("100003", true);
    lpclList->AddContact("100004", "Banned");
    lpclList->SetBanByUIN("100004", true);
    lpclList->AddContact("100005", "Known");
}

// The roster file as start-up finds it. Saves merge the roster into the file (they never
// drop an entry), so every run starts from this again: otherwise the file would grow by
// every run's new contacts and make each later save slower.
void WriteContactsFile() {
    std::FILE* f = std::fopen("AccList.ini", "w");
    if (f) {
        std::fprintf(f, "[User]\nUIN=%s\nName=admin\n\n[Accounts]\ncount=0\n", kOwnUIN);
        std::fclose(f);
    }
}

void DefaultSettings() {
    ResetSettings();
    // Nothing goes into ChatHist.txt: the disk would fill over millions of runs.
    fHist = false;
    fSysHist = false;
    fHistCmd = false;
    std::strcpy(szAdminPassword, "adm1n");
    std::strcpy(szModerPassword, "m0d");
}

}  // namespace

void SetUpWorld(bool fWithEngine) {
    if (!fDir) {
        const char* szTmp = std::getenv("TMPDIR");
        std::string strTemplate = std::string(szTmp && *szTmp ? szTmp : "/tmp") +
                                  "/vorbel-fuzz-XXXXXX";
        if (!mkdtemp(&strTemplate[0]) || chdir(strTemplate.c_str()) != 0) {
            std::perror("fuzz: working directory");
            std::abort();
        }
        WriteContactsFile();
        InitSinhro();
        DefaultSettings();
        fDir = true;
    }
    if (fWithEngine && !fEngine) {
        vorbel::test::InstallEngineHooksForTests();
        lpdgManager = new DGManager;
        fWellCome = false;
        lpclList = new ContactsList(false);
        lpctCommandsTable = new CmdTable;
        lpctCommandsTable->AddBuiltInCommands();
        SetOwnAccount(kOwnUIN, "admin");
        NewRemoteList();
        FillRoster();
        lpClient = new TClientSocket;
        fEngine = true;
    }
}

TCustomWinSocket* Socket() { return lpClient ? lpClient->Socket : nullptr; }

void ResetWorld() {
    DefaultSettings();
    WriteContactsFile();
    if (!fEngine) {
        return;
    }
    lpdgManager->EmptyQueue();
    hoICQMessages.Clear();
    delete lpclList;
    lpclList = new ContactsList(false);
    FillRoster();
    FreeRemoteList();
    NewRemoteList();
    fWellCome = false;
}

void WriteWorkFile(const char* szName, const uint8_t* lpData, std::size_t nSize) {
    std::FILE* f = std::fopen(szName, "wb");
    if (!f) {
        return;
    }
    if (nSize) {
        std::fwrite(lpData, 1, nSize, f);
    }
    std::fclose(f);
}

}  // namespace fuzz
