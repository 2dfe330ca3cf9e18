// The worker's and the natives' calls into the client: the application object (Form1) with
// its FormCreate and close handler, the own account, the interpreter and the broadcasts.
#include "plugin/ClientHooks.h"

#include "bot/BotLock.h"
#include "bot/Broadcast.h"
#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "bot/Interpreter.h"
#include "oscar/EngineHooks.h"
#include "oscar/SendMessage.h"
#include "plugin/HandOff.h"
#include "plugin/ScriptSends.h"
#include "plugin/Worker.h"
#include "session/Interface.h"
#include "session/Stages.h"
#include "settings/Console.h"
#include "settings/Settings.h"

namespace {

// The console's interpreter mode (replies on the console).
constexpr int kConsoleMode = 3;

}  // namespace

void ShowStarting() { OutToConsole(kChatStarting, fSysHist); }

void HookScriptsIntoEngine() {
    EngineHooks hooks = CurrentEngineHooks();
    hooks.PostToScripts = PostICQMessage;
    SetEngineHooks(hooks);
}

void BuildClient() {
    if (Form1 == nullptr) {
        Form1 = new TForm1();
    }
    // Before FormCreate, which plugs in the session's hooks and keeps this one.
    HookScriptsIntoEngine();
    Form1->FormCreate();
}

namespace {
// Whether Unload's shut-down saw every thread of the client end.
bool fUnloadThreadsEnded = false;
}  // namespace

namespace {
constexpr char kOwnBanIgnored[] = "The ban list names the bot's own UIN: that ban is lifted";
}  // namespace

void SetUpOwnAccount() {
    ProgramUI.MasterData.Password = ReadOwnPassword();
    BotLockGuard guard(hBotLock);
    if (lpclList != nullptr) {
        // A working directory fresh from `vorbel init` lists the bot's account only under
        // [User]; without a roster entry the grants below would find nothing and every
        // console line would act without rights. The connect sequence adds it the same way.
        const String& strUIN = ProgramUI.MasterData.UIN;
        if (!strUIN.IsEmpty() && !lpclList->IsContactInListByUIN(strUIN)) {
            lpclList->AddContact(strUIN, ProgramUI.MasterData.Nick);
        }
        // Nobody bans the bot's own account: a ban list that names it (from a version that
        // let it happen) would silence the console and the scripts' broadcasts.
        if (!strUIN.IsEmpty() && lpclList->IsBanByUIN(strUIN)) {
            lpclList->SetBanByUIN(strUIN, false);
            OutToConsole(String(kOwnBanIgnored), fSysHist);
        }
        lpclList->SetAdminByUIN(ProgramUI.MasterData.UIN, true);
        lpclList->SetChatByUIN(ProgramUI.MasterData.UIN, true);
        lpclList->UpdateContacts();
    }
}

void ArmConnect() { fBootEnter = true; }

void ConsoleLineToBot(const char* szLine) {
    String strUIN = ProgramUI.MasterData.UIN;
    TCustomWinSocket* lpSocket = Form1 != nullptr ? Form1->Connection() : nullptr;
    BotFuncs(const_cast<char*>(strUIN.c_str()), String(szLine), lpSocket, kConsoleMode);
    // The worker's console loop, not the host's thread: a quiet chat gets the line at once.
    WakeSender();
}

void ExitClient() {
    fBootEnter = false;
    // The scripts' sends queued so far go through the client before it goes.
    StopScriptSends();
    if (Form1 == nullptr) {
        return;
    }
    Form1->SaveAndExit();
    delete Form1;
    Form1 = nullptr;
}

void ClientOnUnload() {
    // The worker first (it ends at its next wait, also while it is still building the
    // client); ShutdownClient waits for it with the client's other threads.
    CancelWorker();
    // The scripts' sends queued so far go through the client; then its threads are stopped.
    StopScriptSends();
    if (IsClientStarted()) {
        // The worker writes Form1 and the other client objects while it builds the client;
        // reading them here before it has finished would race with their construction.
        if (!WaitClientBuilt(kShutdownWaitMs)) {
            OutToConsole("icq_plug: Unload, the client was still being built", false);
        }
        fUnloadThreadsEnded = ShutdownClient(kShutdownWaitMs);
    }
}

void ClientReleaseAfterUnload() {
    // A thread still running would use what is freed here: then the objects stay.
    if (!fUnloadThreadsEnded || Form1 == nullptr) {
        return;
    }
    MarkClientReleased();
    ProgramUI.MainForm.OnExit();
    delete Form1;
    Form1 = nullptr;
    delete lpctCommandsTable;
    lpctCommandsTable = nullptr;
    // No thread is left that could read a password: the secrets' region goes.
    ReleaseSecrets();
}

void ScriptSendToAll(char* szText) { SendMessageToAll(szText); }

void ScriptSendToName(char* szName, char* szText) { SendToName(szName, szText); }

void ScriptSendOnUIN(char* szUIN, char* szText) { SendOnUIN(szUIN, szText); }
