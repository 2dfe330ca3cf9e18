// The session plugs itself and the bot into the engine's hooks: the engine asks through them
// for the connection, the timers by role, the set-up's deadlines, the bot's lock, the
// interpreter, the flood guard, the broadcast and the roster.
#include <string>

#include "bot/BotLock.h"
#include "bot/Broadcast.h"
#include "bot/Contacts.h"
#include "bot/FloodGuard.h"
#include "bot/Interpreter.h"
#include "oscar/DGManager.h"
#include "oscar/EngineHooks.h"
#include "oscar/SendMessage.h"
#include "session/Interface.h"
#include "session/SetupDeadline.h"
#include "session/Stages.h"
#include "settings/Console.h"

namespace {

// Form1 is read anew on each call, so the answer follows the form as it comes and goes. Without a
// form it is null, which the caller has to expect.
TCustomWinSocket* MainConnection() { return Form1 != nullptr ? Form1->Connection() : nullptr; }

// A live socket is not enough: MainSocketConnect sets fWellCome on every connection it accepts,
// and until that flag is cleared again the answer stays false, even in a working phase.
bool InSessionNow() { return IsWorkingPhase(CurrentPhase()) && !fWellCome && IsConnectionLive(); }

bool PauseOnEpoch(unsigned nMilliseconds, unsigned nEpoch) {
    return PauseUnlessStopped(nMilliseconds, nEpoch);
}

// Ends in TMainForm::Connect, which does nothing during shut-down and calls ConnectionClosed
// before it sets the new address.
void ConnectForm(const char* szAddress, const char* szHost, const char* szPort) {
    if (Form1 != nullptr) Form1->Connect(szAddress, szHost, szPort);
}

// The stop sequence runs only while fConnectionWanted is set. The flag is cleared either way, so a
// repeated call does nothing more.
void StopWanted() {
    if (Form1 != nullptr) Form1->StopWantedConnection();
}

void ShowPhase(ConnectionPhase phase) { OutToConsole(PhaseLine(phase), false); }

// No guard object crosses the hook, so whoever calls LockBot must reach UnlockBot on every path,
// early returns included.
void LockBot() { hBotLock.lock(); }
void UnlockBot() { hBotLock.unlock(); }

bool InterpretIcq(char* szUIN, const String& strText, TCustomWinSocket* lpSocket) {
    return BotFuncs(szUIN, strText, lpSocket, kModeICQ);
}

void BroadcastLine(char* szFrom, const String& strLine, TCustomWinSocket* lpSocket) {
    SendMessageToAll(szFrom, strLine, lpSocket);
}

// The roster's answers; without a roster (before start-up, after exit) the answer is "no".
String ContactName(const char* szUIN) {
    // String() owns no buffer, yet its c_str() still gives "", so the answer can be used as text
    // without a test.
    return lpclList != nullptr ? lpclList->GetContactName(szUIN) : String();
}
String ContactUIN(const char* szName) {
    return lpclList != nullptr ? lpclList->GetContactUIN(szName) : String();
}
bool IsContact(const char* szUIN) {
    return lpclList != nullptr && lpclList->IsContactInListByUIN(szUIN);
}
bool IsContactName(const char* szName) {
    return lpclList != nullptr && lpclList->IsContactInListByName(szName);
}
bool IsMember(const char* szUIN) { return lpclList != nullptr && lpclList->IsChatByUIN(szUIN); }
bool IsBanned(const char* szUIN) { return lpclList != nullptr && lpclList->IsBanByUIN(szUIN); }
bool IsOnline(const char* szUIN) { return lpclList != nullptr && lpclList->IsOnLineByUIN(szUIN); }
void SetOnline(const char* szUIN, bool fOnline) {
    // Without a roster the change is dropped and the caller is not told.
    if (lpclList != nullptr) lpclList->SetOnLineByUIN(szUIN, fOnline);
}
void LeaveOffline(const char* szUIN) {
    if (lpclList != nullptr) lpclList->SetChatByUIN(szUIN, false, kLeaveOffline);
}
unsigned MemberCount() { return lpclList != nullptr ? lpclList->GetUserCount() : 0; }
int AddContact(const char* szUIN, const char* szName) {
    // With no roster the caller gets an error code, not a silent success.
    return lpclList != nullptr ? lpclList->AddContact(szUIN, szName) : kAddNoUIN;
}
int RenameContact(const char* szUIN, const char* szName) {
    return lpclList != nullptr ? lpclList->RenameContact(szUIN, szName) : kRenameNoUIN;
}
void SaveRoster() {
    if (lpclList != nullptr) lpclList->SaveListToIni(true);
}
void RosterChanged() {
    if (lpclList != nullptr) lpclList->UpdateContacts();
}

}  // namespace

// The joined std::string is a temporary that lives until the end of the full expression, long
// enough for String to copy its bytes.
String PhaseLine(ConnectionPhase phase) {
    return String((std::string("Phase: ") + PhaseName(phase)).c_str());
}

// CreateMainWnd calls this before it creates the message manager and the roster, so the hooks must
// cope with null pointers. OnExit puts default hooks back after the roster is gone.
void InstallEngineHooks() {
    // Starting from the current set keeps the value of any hook not assigned below.
    EngineHooks hooks = CurrentEngineHooks();
    hooks.MainConnection = MainConnection;
    hooks.ConnectionLive = IsConnectionLive;
    hooks.InSession = InSessionNow;
    hooks.SendFailed = ConnectionSendFailed;
    hooks.KeepUnsent = KeepUnsentMessages;
    hooks.CurrentEpoch = CurrentEpoch;
    hooks.PauseUnlessStopped = PauseOnEpoch;
    hooks.Connect = ConnectForm;
    hooks.StopWantedConnection = StopWanted;
    // Only clears fConnectionWanted; socket and timers stay as they are, unlike with
    // StopWantedConnection above.
    hooks.GiveUpConnection = GiveUpConnection;
    hooks.PhaseChanged = ShowPhase;
    // A request to switch on is ignored once shut-down has begun; switching off still works.
    hooks.SwitchTimer = SwitchTimer;
    hooks.IsTimerOn = IsTimerOn;
    // The last two timer roles share Timer5, so an interval set for one also applies to the other.
    hooks.SetTimerInterval = SetTimerInterval;
    hooks.TimerInterval = TimerInterval;
    hooks.ResetStallLimits = ResetStallLimits;
    hooks.BeginSetupStage = BeginSetupStage;
    hooks.EndSetupStages = EndSetupStages;
    hooks.CurrentSetupStage = CurrentSetupStage;
    hooks.SetupStageFailed = SetupStageFailed;
    hooks.LockBot = LockBot;
    hooks.UnlockBot = UnlockBot;
    hooks.Interpret = InterpretIcq;
    hooks.MaskPasswords = MaskPasswordCommand;
    hooks.FloodAllows = FloodAllows;
    hooks.Broadcast = BroadcastLine;
    hooks.ContactName = ContactName;
    hooks.ContactUIN = ContactUIN;
    hooks.IsContact = IsContact;
    hooks.IsContactName = IsContactName;
    hooks.IsMember = IsMember;
    hooks.IsBanned = IsBanned;
    hooks.IsOnline = IsOnline;
    hooks.SetOnline = SetOnline;
    hooks.LeaveOffline = LeaveOffline;
    hooks.MemberCount = MemberCount;
    hooks.AddContact = AddContact;
    hooks.RenameContact = RenameContact;
    hooks.SaveRoster = SaveRoster;
    hooks.RosterChanged = RosterChanged;
    // Until this call only the local copy has changed.
    SetEngineHooks(hooks);
}
