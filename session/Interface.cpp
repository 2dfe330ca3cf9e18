// The connection life cycle: start-up of the process-wide objects, the connect sequence to the
// login server, the socket's connect and error handlers, keep-alive and the reply watchdog,
// reconnecting, the stop sequence, the release at exit and the shut-down before unloading.
#include "session/Interface.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "bot/BotFiles.h"
#include "bot/BotHooks.h"
#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "oscar/DGManager.h"
#include "oscar/Flap.h"
#include "oscar/OutQueue.h"
#include "oscar/SendMessage.h"
#include "oscar/Ssi.h"
#include "runtime/MyWinFuncs.h"
#include "runtime/Sinhro.h"
#include "session/SetupDeadline.h"
#include "session/Stages.h"
#include "settings/Console.h"
#include "settings/Settings.h"
#include "settings/WorkDir.h"

TForm1* Form1 = nullptr;
Interface ProgramUI;

std::atomic<bool> fConnectionWanted{false};
std::atomic<bool> fWatchErrors{false};
std::atomic<bool> fMustStop{false};

namespace {

const char* const kCaptionUnavailable = "Connection is unavailable";
const char* const kTextNoAccount = "Input UIN and PASSWORD.";
const char* const kTextNoContact = "No such contact. Input UIN and NICK to add.";
const char* const kTextConnectionOnTime = "Connection on-time";
const char* const kTextReconnectOnTime = "Reconnection on-time (no ping)";
const char* const kTextUnavailable = "Connection is unavailable. Check your internet connection.";
const char* const kTextDisconnecting = "Disconnecting...";
const char* const kTextDisconnected = "Client is disconnected.";
constexpr std::size_t kRuleWidth = 80;

// Worker intervals from the connect handler with fMidSpeed.
constexpr int kMidHandleMs = 100;
constexpr int kMidSendMs = 500;

// The keep-alive request: location rights.
constexpr unsigned short kFamilyLocation = 0x0002;
constexpr unsigned short kLocationRightsRequest = 0x0002;
// How often the shut-down stops everything again while it waits for the threads.
constexpr long long kShutdownSliceMs = 500;

// The timer behind each role, in the order of SessionTimer.
TTimer TForm1::*const kRoleTimers[] = {&TForm1::Timer1, &TForm1::Timer2, &TForm1::Timer3,
                                       &TForm1::Timer4, &TForm1::Timer5, &TForm1::Timer5};

TTimer* TimerOf(SessionTimer timer) {
    auto nIndex = static_cast<std::size_t>(timer);
    if (Form1 == nullptr || nIndex >= sizeof kRoleTimers / sizeof kRoleTimers[0]) return nullptr;
    return &(Form1->*kRoleTimers[nIndex]);
}

// Every deliberate deactivation goes through here, so a reader that sees the stream end
// afterwards does not take it for the loss of the session.
void DeactivateSocket() {
    ConnectionClosed();
    if (Form1 != nullptr) Form1->ClientSocket1.Active = false;
}

}  // namespace

// ---- The application object --------------------------------------------------------------

TForm1::TForm1() {
    Timer1.Interval = kPacketTimerInterval;
    Timer1.OnTimer = TimerEvent;
    Timer2.Interval = kSendTimerInterval;
    Timer2.OnTimer = Timer2Timer;
    Timer3.Interval = kBootTimerInterval;
    Timer3.OnTimer = Timer3Timer;
    Timer4.Interval = kKeepAliveInterval;
    Timer4.OnTimer = Timer4Timer;
    Timer5.Interval = kReconnectTimerInterval;
    Timer5.OnTimer = Timer5Timer;
    ClientSocket1.OnRead = ClientSocket1Read;
    ClientSocket1.OnConnect = ClientSocket1Connect;
    ClientSocket1.OnError = ClientSocket1Error;
}

TForm1::~TForm1() {
    Timer1.Enabled = false;
    Timer2.Enabled = false;
    Timer3.Enabled = false;
    Timer4.Enabled = false;
    Timer5.Enabled = false;
    ConnectionClosed();
    ClientSocket1.Close();
}

void TForm1::FormCreate() {
    fConnectionWanted = false;
    ProgramUI.MainForm.CreateMainWnd();
    Timer1.Enabled = false;
    Timer2.Enabled = false;
    Timer4.Enabled = false;
    Timer5.Enabled = false;
    Timer4.Interval = static_cast<int>(nTimeSndPing) * 1000;
    if (lpdgManager != nullptr) Timer2.Interval = lpdgManager->wPace[kPaceNormal];
    ResetStallLimits();
    SwitchTimer(SessionTimer::kBoot, true);
}

void TForm1::StopWantedConnection() {
    if (fConnectionWanted) ProgramUI.MainForm.StopConnection();
    fConnectionWanted = false;
}

void TForm1::Connect(const char* szAddress, const char* szHost, const char* szPort) {
    ProgramUI.MainForm.Connect(szAddress, szHost, szPort);
}

void TForm1::SaveAndExit() {
    ProgramUI.MainForm.SaveOpts(0);
    ProgramUI.MainForm.OnExit();
}

// ---- Start-up ------------------------------------------------------------------------------

void TMainForm::CreateMainWnd() {
    InitSinhro();
    InstallEngineHooks();
    if (fqFQ == nullptr) fqFQ = new FlapQueue();
    EnterPhase(ConnectionPhase::kIdle);
    nStartCount = 4;
    FreeRemoteList();
    if (lpdgManager == nullptr) lpdgManager = new DGManager();
    lpdgManager->SetLevelType(kLevelMidSpeed);
    if (lpclList == nullptr) lpclList = new ContactsList();
    lpclList->UpdateContacts();
    NewRemoteList();
    if (lpctCommandsTable == nullptr) {
        lpctCommandsTable = new CmdTable();
        lpctCommandsTable->AddBuiltInCommands();
    }
    LoadOpts();
    lpdgManager->SetLevelType(SpeedLevelType(lpdgManager->GetLevelType()));
    ReadOwnAccount(ProgramUI.MasterData.UIN, ProgramUI.MasterData.Nick);
}

// ---- Connect sequence ----------------------------------------------------------------------

void StartICQ() { ProgramUI.MainForm.BeginLogin(); }

void MarkConnectionWanted() {
    DeactivateSocket();
    const TMasterData& account = ProgramUI.MasterData;
    if (account.UIN.IsEmpty() || account.Password.IsEmpty()) return;
    if ((lpclList != nullptr && lpclList->IsContactInListByUIN(account.UIN)) ||
        !account.Nick.IsEmpty())
        fConnectionWanted = true;
}

bool IsConnectionWanted() { return fConnectionWanted; }

void TMainForm::BeginLogin() {
    if (fShuttingDown || lpdgManager == nullptr || lpclList == nullptr) return;
    EndSetupStages();
    EnterPhase(ConnectionPhase::kIdle);
    MarkConnectionWanted();
    fMustStop = false;
    DeactivateSocket();
    SwitchTimer(SessionTimer::kBoot, false);
    SwitchTimer(SessionTimer::kKeepAlive, false);
    SwitchTimer(SessionTimer::kReconnectDelay, false);

    TMasterData& account = ProgramUI.MasterData;
    if (account.UIN.IsEmpty() || account.Password.IsEmpty()) {
        MessageBox(nullptr, kTextNoAccount, kCaptionUnavailable, 0);
        // Once a process: the files are read at start-up only, so it stays true.
        static std::atomic<bool> fMissingSaid{false};
        if (!fMissingSaid.exchange(true)) {
            OutToConsole(MissingAccountText(account.UIN.IsEmpty(), account.Password.IsEmpty()),
                         fSysHist);
        }
        return;
    }
    if (!lpclList->IsContactInListByUIN(account.UIN) && account.Nick.IsEmpty()) {
        MessageBox(nullptr, kTextNoContact, kCaptionUnavailable, 0);
        return;
    }
    NewRemoteList();
    fWatchErrors = true;
    lpdgManager->EmptyQueue();

    OutToConsole(std::string(kRuleWidth, '-').c_str(), fHist);
    OutToConsole("", fHist);
    OutToConsole(account.Nick + " (" + account.UIN + ")", fHist);

    if (account.Nick.IsEmpty()) {
        account.Nick = lpclList->GetContactName(account.UIN);
    } else if (lpclList->AddContact(account.UIN, account.Nick) == kAddUINTaken) {
        lpclList->RenameContact(account.UIN, account.Nick);
    }
    lpclList->SetChatByUIN(account.UIN, true);
    lpclList->UpdateContacts();
    lpdgManager->SetLoginFields(account.UIN.c_str(), account.Password.c_str());
    EnterPhase(ConnectionPhase::kLogin);
    Connect("", szLoginHost, szLoginPort);
}

void TMainForm::Connect(const char* szAddress, const char* szHost, const char* szPort) {
    if (Form1 == nullptr || fShuttingDown) return;
    ConnectionClosed();
    SetSocketAddr(&Form1->ClientSocket1, szAddress, szHost, szPort);
}

// ---- Socket handlers -----------------------------------------------------------------------

void ClientSocket1Connect(void* lpSender, TCustomWinSocket* lpSocket) {
    LibraryThread counted;
    ProgramUI.MainForm.MainSocketConnect(lpSocket);
}

void TMainForm::MainSocketConnect(TCustomWinSocket* lpSocket) {
    if (fMustStop || fShuttingDown) {
        DeactivateSocket();
        if (lpdgManager != nullptr) lpdgManager->EmptyQueue();
        return;
    }
    const bool fBos = IsOnBosPhase(CurrentPhase());
    if (fBos) EnterPhase(ConnectionPhase::kSetup);
    ConnectionOpened(fBos);
    BeginSetupStage(fBos ? SetupStage::kBosGreeting : SetupStage::kLoginGreeting);
    SwitchTimer(SessionTimer::kPacket, true);
    SwitchTimer(SessionTimer::kSend, true);
    if (fMidSpeed) {
        SetTimerInterval(SessionTimer::kPacket, kMidHandleMs);
        SetTimerInterval(SessionTimer::kSend, kMidSendMs);
    }
    fWellCome = true;
}

void ClientSocket1Error(void* lpSender, TCustomWinSocket* lpSocket, int nErrorEvent,
                        int& nErrorCode) {
    LibraryThread counted;
    if (fWatchErrors && !fShuttingDown) ProgramUI.MainForm.MainSocketError(lpSocket);
    nErrorCode = 0;
}

void TMainForm::MainSocketError(TCustomWinSocket* lpSocket) {
    OutToConsole(kTextUnavailable, fSysHist);
    OutToConsole(kTextDisconnecting, fSysHist);
    SetupStageLost("the connection ended before the set-up did");
    ConnectionFailed();
}

void TMainForm::SetupFailed() {
    if (fShuttingDown || !fWatchErrors) return;
    DeactivateSocket();
    ConnectionFailed();
}

void TMainForm::ConnectionFailed() {
    EndSetupStages();
    EnterPhase(ConnectionPhase::kIdle);
    SwitchTimer(SessionTimer::kKeepAlive, false);
    FreeRemoteList();
    PrepareReconnect();
    if (fReconnect) {
        SwitchTimer(SessionTimer::kReconnectDelay, true);
    } else {
        SwitchTimer(SessionTimer::kPacket, false);
        SwitchTimer(SessionTimer::kSend, false);
    }
}

void PrepareReconnect() {
    if (fReconnect) {
        SetTimerInterval(SessionTimer::kReconnectDelay, static_cast<int>(nTimeReconnect) * 1000);
    } else {
        DeactivateSocket();
    }
    fConnectionWanted = false;
}

// ---- Stop sequence -------------------------------------------------------------------------

void GiveUpConnection() { fConnectionWanted = false; }

void TMainForm::StopConnection() {
    EndSetupStages();
    GiveUpConnection();
    fWatchErrors = false;
    fMustStop = true;
    SwitchTimer(SessionTimer::kPacket, false);
    SwitchTimer(SessionTimer::kSend, false);
    SwitchTimer(SessionTimer::kKeepAlive, false);
    SwitchTimer(SessionTimer::kReplyWatchdog, false);
    if (lpdgManager != nullptr) lpdgManager->EmptyQueue();
    DeactivateSocket();
    EnterPhase(ConnectionPhase::kStopping);
    fWellCome = false;
    OutToConsole(kTextDisconnected, fSysHist);
    FreeRemoteList();
    EnterPhase(ConnectionPhase::kIdle);
}

// ---- Timers --------------------------------------------------------------------------------

void SwitchTimer(SessionTimer timer, bool fOn) {
    TTimer* lpTimer = TimerOf(timer);
    if (lpTimer == nullptr) return;
    // Once the library shuts down no timer starts again.
    if (fOn && fShuttingDown) return;
    lpTimer->Enabled = fOn;
}

bool IsTimerOn(SessionTimer timer) {
    TTimer* lpTimer = TimerOf(timer);
    return lpTimer != nullptr && lpTimer->Enabled == true;
}

void SetTimerInterval(SessionTimer timer, int nMilliseconds) {
    if (TTimer* lpTimer = TimerOf(timer)) lpTimer->Interval = nMilliseconds;
}

int TimerInterval(SessionTimer timer) {
    TTimer* lpTimer = TimerOf(timer);
    return lpTimer != nullptr ? lpTimer->Interval.load() : 0;
}

void Timer3Timer(void* lpArgument) {
    LibraryThread counted;
    if (fShuttingDown || !IsTimerOn(SessionTimer::kBoot) || !fBootEnter) return;
    OutToConsole(kTextConnectionOnTime, false);
    fConnectionWanted = false;
    SwitchTimer(SessionTimer::kBoot, false);
    StartICQ();
}

void Timer4Timer(void* lpArgument) {
    LibraryThread counted;
    // A tick already under way when the timer stopped must not arm the watchdog.
    if (fShuttingDown || !IsTimerOn(SessionTimer::kKeepAlive) || fWellCome || !fReconnect ||
        Form1 == nullptr || lpdgManager == nullptr)
        return;
    if (lpdgManager->CreatePacket(kFlapChannelSnac)) {
        lpdgManager->AddSNAC(kFamilyLocation, kLocationRightsRequest, 0);
        lpdgManager->SendPacket(Form1->Connection(), false);
    }
    SwitchTimer(SessionTimer::kReplyWatchdog, false);
    int nKeepAlive = TimerInterval(SessionTimer::kKeepAlive);
    int nWait = static_cast<int>(nTimeWaitPing) * 1000;
    int nInterval = nKeepAlive > nWait ? nWait : nKeepAlive - 1000;
    if (nInterval < 0) nInterval = nKeepAlive - 10;
    SetTimerInterval(SessionTimer::kReplyWatchdog, nInterval);
    SwitchTimer(SessionTimer::kReplyWatchdog, true);
}

void Timer5Timer(void* lpArgument) {
    LibraryThread counted;
    if (fShuttingDown || !IsTimerOn(SessionTimer::kReplyWatchdog) || Form1 == nullptr) return;
    OutToConsole(kTextReconnectOnTime, false);
    SwitchTimer(SessionTimer::kKeepAlive, false);
    SwitchTimer(SessionTimer::kReplyWatchdog, false);
    Form1->StopWantedConnection();
    StartICQ();
}

// ---- Exit ----------------------------------------------------------------------------------

bool TMainForm::SaveOpts(int nQuiet) { return ::SaveOpts(nQuiet); }

void TMainForm::OnExit() {
    // Timers and socket first, and every thread that uses the objects ended, before the
    // objects go.
    ShutdownClient(kShutdownWaitMs);
    FreeRemoteList();
    delete lpclList;
    lpclList = nullptr;
    delete fqFQ;
    fqFQ = nullptr;
    SetEngineHooks(EngineHooks());
    ClearOutageQueue();
    delete lpdgManager;
    lpdgManager = nullptr;
    DoneSinhro();
}

// Once the counted work has ended, the threads that ran it leave within moments.
constexpr unsigned kThreadJoinWaitMs = 1000;

bool ShutdownClient(unsigned nWaitMs) {
    fShuttingDown = true;
    EnterPhase(ConnectionPhase::kStopping);
    WakePauses();
    auto stopAll = [] {
        if (Form1 == nullptr) return;
        Form1->Timer1.Enabled = false;
        Form1->Timer2.Enabled = false;
        Form1->Timer3.Enabled = false;
        Form1->Timer4.Enabled = false;
        Form1->Timer5.Enabled = false;
        ConnectionClosed();
        Form1->ClientSocket1.Close();
    };
    // A tick or handler that was still running may switch something on again meanwhile (a
    // tick past its own check may even start a connect): each slice of the wait stops it all
    // again, so that such a connect ends at once instead of outlasting the wait.
    auto tpDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs);
    bool fEnded = false;
    for (;;) {
        stopAll();
        auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                         tpDeadline - std::chrono::steady_clock::now())
                         .count();
        if (nLeft <= 0) break;
        fEnded = WaitLibraryThreadsEnded(
            static_cast<unsigned>(std::min<long long>(nLeft, kShutdownSliceMs)));
        if (fEnded) break;
    }
    stopAll();
    StopStageThreads();
    // The counted work has ended, but a thread that ran it may still be on its way out
    // through the library's code (a tick thread stopped while busy): joined here, so that
    // the host may unmap the library once this returns.
    if (fEnded) fEnded = JoinLibraryThreads(kThreadJoinWaitMs);
    if (!fEnded) OutToConsole("Some threads of the client did not end in time", false);
    return fEnded;
}

namespace {

// The bot reads and sets the own account through its hooks (bot/BotHooks.h); the session
// keeps it in MasterData.
String MasterUIN() { return ProgramUI.MasterData.UIN; }
String MasterNick() { return ProgramUI.MasterData.Nick; }
void SetMasterAccount(const String& strUIN, const String& strNick) {
    ProgramUI.MasterData.UIN = strUIN;
    ProgramUI.MasterData.Nick = strNick;
}

const bool fBotAccountHere = (botHooks.pfnOwnUIN = MasterUIN, botHooks.pfnOwnNick = MasterNick,
                              botHooks.pfnSetOwnAccount = SetMasterAccount, true);

}  // namespace
