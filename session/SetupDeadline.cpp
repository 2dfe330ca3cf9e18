// The set-up's deadlines: one stage at a time, its start and the whole set-up's start on the
// monotonic clock, checked on the packet timer's ticks (which run throughout the set-up).
#include "session/SetupDeadline.h"

#include <chrono>
#include <mutex>
#include <string>

#include "runtime/String.h"
#include "session/Interface.h"
#include "settings/Console.h"
#include "settings/Settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// The whole set-up may take this many stage deadlines.
constexpr unsigned kWholeStages = 4;

// Say and CheckSetupDeadline join the two texts into one line, such as "Login server: no greeting
// within 30 s; the connection is closed" at a stage deadline of 30 s.
struct StageRow {
    SetupStage stage;
    const char* szName;     // how the console line names the stage
    const char* szAwaited;  // what did not come in time
};

constexpr StageRow kStages[] = {
    {SetupStage::kLoginGreeting, "Login server", "no greeting"},
    {SetupStage::kLoginReply, "Login reply", "no complete reply"},
    {SetupStage::kRedirect, "Redirect", "no connection to the BOS server"},
    {SetupStage::kBosGreeting, "BOS server", "no greeting"},
    {SetupStage::kServices, "Sign-on", "no list of services"},
    {SetupStage::kRates, "Rate information", "no rate classes"},
    {SetupStage::kList, "Contact list", "no server-side list"},
};

// Gives null for a stage without a row, kNone among them; the callers then fall back to general
// wording.
const StageRow* RowOf(SetupStage stage) {
    for (const StageRow& row : kStages)
        if (row.stage == stage) return &row;
    return nullptr;
}

// Guarded by mtxStage.
std::mutex mtxStage;
SetupStage stCurrent = SetupStage::kNone;
// Both times mean something only while stCurrent is not kNone; BeginSetupStage sets them before
// any check reads them.
Clock::time_point tpStage;
Clock::time_point tpWhole;

// Takes the current stage away (so that it fails once) and says why on the console.
bool TakeStage(SetupStage* lpStage) {
    std::lock_guard<std::mutex> guard(mtxStage);
    if (stCurrent == SetupStage::kNone) return false;
    *lpStage = stCurrent;
    stCurrent = SetupStage::kNone;
    return true;
}

void Say(SetupStage stage, const std::string& strWhat, const char* szThen) {
    const StageRow* lpRow = RowOf(stage);
    std::string strLine = std::string(lpRow != nullptr ? lpRow->szName : "Set-up") + ": " +
                          strWhat + szThen;
    OutToConsole(strLine.c_str(), fSysHist);
}

// Call it with mtxStage released: the mutex is not recursive, so a call from SetupFailed back into
// these functions would otherwise block on its own thread.
void Fail(SetupStage stage, const std::string& strWhat) {
    Say(stage, strWhat, "; the connection is closed");
    ProgramUI.MainForm.SetupFailed();
}

}  // namespace

unsigned SetupStageDeadlineMs() { return SetupStageSeconds() * 1000u; }
// With 30 s per stage this gives 30000 * 4 = 120000 ms, less than the seven stages could use one
// by one.
unsigned SetupWholeDeadlineMs() { return SetupStageDeadlineMs() * kWholeStages; }

void BeginSetupStage(SetupStage stage) {
    std::lock_guard<std::mutex> guard(mtxStage);
    Clock::time_point tpNow = Clock::now();
    // Going from one running stage to the next leaves tpWhole alone, so the whole set-up's time
    // adds up across stages; a login greeting restarts it even while a stage still runs.
    if (stage == SetupStage::kLoginGreeting || stCurrent == SetupStage::kNone) tpWhole = tpNow;
    stCurrent = stage;
    tpStage = tpNow;
}

void EndSetupStages() {
    std::lock_guard<std::mutex> guard(mtxStage);
    stCurrent = SetupStage::kNone;
}

SetupStage CurrentSetupStage() {
    std::lock_guard<std::mutex> guard(mtxStage);
    return stCurrent;
}

void CheckSetupDeadline() {
    SetupStage stage;
    std::string strWhat;
    {
        std::lock_guard<std::mutex> guard(mtxStage);
        if (stCurrent == SetupStage::kNone) return;
        Clock::time_point tpNow = Clock::now();
        auto nStageMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(tpNow - tpStage).count();
        auto nWholeMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(tpNow - tpWhole).count();
        const StageRow* lpRow = RowOf(stCurrent);
        // The stage's own deadline is tested first and names the reason when both have passed. The
        // second test catches slow but steady progress: at 30 s per stage, stages of 25 s each
        // pass, yet the fifth fails 20 s in, at 120 s.
        if (nStageMs >= static_cast<long long>(SetupStageDeadlineMs())) {
            strWhat = std::string(lpRow != nullptr ? lpRow->szAwaited : "no answer") + " within " +
                      std::to_string(SetupStageSeconds()) + " s";
        } else if (nWholeMs >= static_cast<long long>(SetupWholeDeadlineMs())) {
            strWhat = "the set-up did not end within " +
                      std::to_string(SetupWholeDeadlineMs() / 1000u) + " s";
        } else {
            return;
        }
        stage = stCurrent;
        // Cleared under the same lock as the test, so a later tick or a concurrent
        // SetupStageFailed finds no stage and the failure is handled once.
        stCurrent = SetupStage::kNone;
    }
    Fail(stage, strWhat);
}

void SetupStageFailed(const char* szWhat) {
    SetupStage stage;
    if (!TakeStage(&stage)) return;
    Fail(stage, szWhat != nullptr ? szWhat : "unusable answer");
}

// Taking the stage also keeps a later tick from reporting a missed deadline for the lost
// connection.
void SetupStageLost(const char* szWhat) {
    SetupStage stage;
    if (!TakeStage(&stage)) return;
    Say(stage, szWhat, "");
}
