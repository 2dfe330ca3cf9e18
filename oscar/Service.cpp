// The SNAC dispatcher and the service (0x0001), location (0x0002) and buddy (0x0003)
// families: server ready and family versions, rate information and rate changes, the
// server's pause notice, keep-alive answers, presence; the SNAC error texts; the end of the
// session set-up.
#include "oscar/Service.h"

#include <cstdio>
#include <cstring>

#include "oscar/DGManager.h"
#include "oscar/EngineHooks.h"
#include "oscar/Incoming.h"
#include "oscar/OutQueue.h"
#include "oscar/SendMessage.h"
#include "oscar/Ssi.h"
#include "runtime/ByteReader.h"
#include "settings/Console.h"
#include "settings/Settings.h"

namespace {

// "Получен неверный SNAC-пакет"
const char* const kTextBadSnac =
    "\xCF\xEE\xEB\xF3\xF7\xE5\xED \xED\xE5\xE2\xE5\xF0\xED\xFB\xE9 SNAC-\xEF\xE0\xEA\xE5\xF2";
// "Сервер сообщает об ошибке. Код:"
const char* const kTextServerError =
    "\xD1\xE5\xF0\xE2\xE5\xF0 \xF1\xEE\xEE\xE1\xF9\xE0\xE5\xF2 \xEE\xE1 "
    "\xEE\xF8\xE8\xE1\xEA\xE5. \xCA\xEE\xE4:";
const char* const kTextDataLoading = "Data loading...";
// "Внимание! Ограничения не получены!"
const char* const kTextNoLimits =
    "\xC2\xED\xE8\xEC\xE0\xED\xE8\xE5! \xCE\xE3\xF0\xE0\xED\xE8\xF7\xE5\xED\xE8\xFF \xED\xE5 "
    "\xEF\xEE\xEB\xF3\xF7\xE5\xED\xFB!";
// "Безопасная скорость пока недоступена!"
const char* const kTextNoSafeSpeed =
    "\xC1\xE5\xE7\xEE\xEF\xE0\xF1\xED\xE0\xFF \xF1\xEA\xEE\xF0\xEE\xF1\xF2\xFC \xEF\xEE\xEA\xE0 "
    "\xED\xE5\xE4\xEE\xF1\xF2\xF3\xEF\xE5\xED\xE0!";
// "Сервер сообщает о нормальной работе чата."
const char* const kTextNormal =
    "\xD1\xE5\xF0\xE2\xE5\xF0 \xF1\xEE\xEE\xE1\xF9\xE0\xE5\xF2 \xEE \xED\xEE\xF0\xEC\xE0\xEB\xFC"
    "\xED\xEE\xE9 \xF0\xE0\xE1\xEE\xF2\xE5 \xF7\xE0\xF2\xE0.";
// "Чат приостанавливается по требованию сервера ICQ.", "Подождите возобновления работы.",
// "Возможна потеря сообщений."
const char* const kTextPaused[] = {
    "\xD7\xE0\xF2 \xEF\xF0\xE8\xEE\xF1\xF2\xE0\xED\xE0\xE2\xEB\xE8\xE2\xE0\xE5\xF2\xF1\xFF "
    "\xEF\xEE \xF2\xF0\xE5\xE1\xEE\xE2\xE0\xED\xE8\xFE \xF1\xE5\xF0\xE2\xE5\xF0\xE0 ICQ.",
    "\xCF\xEE\xE4\xEE\xE6\xE4\xE8\xF2\xE5 \xE2\xEE\xE7\xEE\xE1\xED\xEE\xE2\xEB\xE5\xED\xE8\xFF "
    "\xF0\xE0\xE1\xEE\xF2\xFB.",
    "\xC2\xEE\xE7\xEC\xEE\xE6\xED\xE0 \xEF\xEE\xF2\xE5\xF0\xFF "
    "\xF1\xEE\xEE\xE1\xF9\xE5\xED\xE8\xE9.",
};
const char* const kTextSlower = "Too many massages. Chat gets slowler.";
const char* const kTextServerPause = "Notice: server will be disconnected soon...";
const char* const kTextOnline = " is on-line";
const char* const kTextOffline = " disconnected (off-line)";

// The SNAC error texts by code (index = code).
const char* const kSnacErrors[] = {
    nullptr,
    "Global error: Invalid SNAC header.",
    "Server rate limit exceeded",
    "Client rate limit exceeded",
    "Recipient is not logged in",
    "Requested service unavailable",
    "Requested service not defined",
    "You sent obsolete SNAC",
    "Not supported by server",
    "Not supported by client",
    "Refused by client",
    "Reply too big",
    "Responses lost",
    "Request denied",
    "Incorrect SNAC format",
    "Insufficient rights",
    "In local permit/deny (recipient blocked)",
    "Sender too evil",
    "Receiver too evil",
    "User temporarily unavailable",
    "No match",
    "List overflow",
    "Request ambiguous",
    "Server queue full",
    "Not while on AOL",
};

// Family versions answered in 0x0001/0x0017, by the family the server offers.
constexpr uint16_t kVersionsService[] = {1, 1, 1, 3, 1, 7, 1, 0x0B, 1, 0x0F, 1, 0x18};
constexpr uint16_t kVersionsBuddy[] = {3, 1, 3, 3, 3, 0x0B, 3, 0x0C};
constexpr uint16_t kVersionsMessages[] = {4, 1, 4, 7, 4, 0x0A};
constexpr uint16_t kVersionsList[] = {0x13, 1, 0x13, 6, 0x13, 0x0E, 0x13, 0x19};
constexpr uint16_t kVersionsLookup[] = {0x15, 1, 0x15, 3};

// One row of the version answer. nCount counts 16-bit words, not pairs: the buddy row holds four
// (family, version) pairs, so its nCount is 8.
struct FamilyVersions {
    uint16_t wFamily;
    const uint16_t* lpWords;
    std::size_t nCount;
};
// A family without a row here, such as location, adds no words to the version answer. The counts
// come from the array sizes, so a new pair needs no second edit.
constexpr FamilyVersions kFamilyVersions[] = {
    {kFamilyService, kVersionsService, sizeof(kVersionsService) / sizeof(uint16_t)},
    {kFamilyBuddy, kVersionsBuddy, sizeof(kVersionsBuddy) / sizeof(uint16_t)},
    {kFamilyMessages, kVersionsMessages, sizeof(kVersionsMessages) / sizeof(uint16_t)},
    {kFamilyList, kVersionsList, sizeof(kVersionsList) / sizeof(uint16_t)},
    {kFamilyLookup, kVersionsLookup, sizeof(kVersionsLookup) / sizeof(uint16_t)},
};

// Client ready: (family, version) with the tool id and tool version of every entry.
struct ClientReadyEntry {
    uint16_t wFamily;
    uint16_t wVersion;
};
// FinishSetup writes each entry as four words (family, version, tool id, tool version), so these
// eight entries make a body of 64 bytes.
constexpr ClientReadyEntry kClientReady[] = {
    {0x0001, 0x0003}, {0x0002, 0x0001}, {0x0003, 0x0001}, {0x0015, 0x0001},
    {0x0004, 0x0001}, {0x0006, 0x0001}, {0x0009, 0x0001}, {0x000A, 0x0003},
};
constexpr uint16_t kToolId = 0x010A;
constexpr uint16_t kToolVersion = 0x028A;

constexpr unsigned short kTlvStatus = 0x0006;
constexpr std::size_t kListActivateBytes = 6;
// The class id that the rate reply must contain during the set-up; without it OnRateInfo turns
// fExtrim on. OnRateChange does not use this constant but asks the manager which class message
// sends belong to.
constexpr uint16_t kRateClassMessages = 3;
// Speeds after the server ready reply with fMidSpeed.
constexpr unsigned short kMidHandleMs = 300;
constexpr unsigned short kMidSendMs = 800;
// Worker intervals after the set-up with fMidSpeed.
constexpr unsigned short kMidSetupMs = 1000;
// Presence notices use at most this many characters of the screen name.
constexpr std::size_t kMaxPresenceName = 10;

// Rate change codes the client acts on.
constexpr uint16_t kRateWarning = 2;
constexpr uint16_t kRateClear = 4;
constexpr uint16_t kRateLevels = 8;
// Where the record of a code-8 notice starts.
constexpr std::size_t kRateLevelsRecordOffset = 12;

// One rate class record with its fields in wire order: 2 bytes of id, eight 4-byte values and 1
// byte of state, 35 in all (kRateRecordSize).
struct RateRecord {
    uint16_t wClassId;
    uint32_t dwWindow, dwClear, dwAlert, dwLimit, dwDisconnect, dwCurrent, dwMax, dwLastTime;
    uint8_t bState;
};

// Stops at the first field that cannot be read. The fields after it then stay unset, so a caller
// must drop the record when this returns false.
bool ReadRateRecord(ByteReader& reader, RateRecord& record) {
    return reader.ReadWORD(&record.wClassId) && reader.ReadDWORD(&record.dwWindow) &&
           reader.ReadDWORD(&record.dwClear) && reader.ReadDWORD(&record.dwAlert) &&
           reader.ReadDWORD(&record.dwLimit) && reader.ReadDWORD(&record.dwDisconnect) &&
           reader.ReadDWORD(&record.dwCurrent) && reader.ReadDWORD(&record.dwMax) &&
           reader.ReadDWORD(&record.dwLastTime) && reader.ReadBYTE(&record.bState);
}

void ApplyRateRecord(const RateRecord& record) {
    lpdgManager->SetLimitLevels(record.wClassId, record.dwWindow, record.dwClear, record.dwAlert,
                                record.dwLimit, record.dwDisconnect, record.dwCurrent, record.dwMax,
                                record.dwLastTime, record.bState);
}

// SNACs without a body, request id 0.
void SendEmptySnac(TCustomWinSocket* lpSocket, uint16_t wFamily, uint16_t wSubtype) {
    // The packet being built belongs to the manager and no handle is passed around, so the order
    // is fixed: create, SNAC head, body, send. When the create is refused, nothing may be added or
    // sent.
    if (!lpdgManager->CreatePacket(kFlapChannelSnac)) return;
    lpdgManager->AddSNAC(wFamily, wSubtype, 0);
    lpdgManager->SendPacket(lpSocket, false);
}

// The heading is printed before the code is read, so an error with an empty body still shows on
// the console. The code itself is printed as a decimal number.
void OnServerError(ByteReader& body) {
    OutToConsole(kTextServerError, fSysHist);
    unsigned short wCode = 0;
    if (!body.ReadWORD(&wCode)) return;
    OutToConsole(String(static_cast<int>(wCode)), fSysHist);
}

// Answers the server's family list with versions and, during the set-up, asks for the rate limits
// and the server-side list.
void OnServerReady(ByteReader& body, TCustomWinSocket* lpSocket) {
    ResetMessageState();
    OutToConsole(kTextDataLoading, fSysHist);
    if (fMidSpeed) {
        SetSessionInterval(SessionTimer::kPacket, kMidHandleMs);
        SetSessionInterval(SessionTimer::kSend, kMidSendMs);
    }
    if (lpdgManager->CreatePacket(kFlapChannelSnac)) {
        lpdgManager->AddSNAC(kFamilyService, kServiceVersions, 0);
        unsigned short wFamily;
        // The body is a plain run of family ids, read until no whole word is left. Offered 0x0001,
        // 0x0003 and 0x0002, the answer carries 12 + 8 + 0 = 20 words.
        while (body.ReadWORD(&wFamily)) {
            std::size_t nCount = 0;
            const uint16_t* lpWords = FamilyVersionWords(wFamily, &nCount);
            for (std::size_t i = 0; i < nCount; ++i) lpdgManager->AddWORD(lpWords[i]);
        }
        lpdgManager->SendPacket(lpSocket, false);
    }
    // FinishSetup clears fWellCome, so a server ready that comes after the set-up gets its version
    // answer but does not start the set-up again.
    if (!fWellCome) return;
    // Both requests leave without waiting for an answer, so the list may arrive before the rates.
    // OnRateInfo checks the current stage for that reason.
    SendEmptySnac(lpSocket, kFamilyService, kServiceRateRequest);
    SendEmptySnac(lpSocket, kFamilyList, kSsiSubRequest);
    CallHook<&EngineHooks::BeginSetupStage>(SetupStage::kRates);
}

// Reads the two parts of the rate reply: first the class records with their limits, then for each
// class the (family, subtype) pairs that count against it.
void OnRateInfo(ByteReader& body) {
    // Timer of the reconnect: during the set-up the keep-alive does not run.
    SwitchSessionTimer(SessionTimer::kReconnectDelay, false);
    unsigned short wClasses = 0;
    if (!body.ReadWORD(&wClasses)) return;
    bool fMessagesClass = false;
    for (unsigned short i = 0; i < wClasses; ++i) {
        RateRecord record;
        if (!ReadRateRecord(body, record)) break;
        ApplyRateRecord(record);
        if (record.wClassId == kRateClassMessages) fMessagesClass = true;
    }
    unsigned short wClassId, wPairs;
    // Each group is a class id, a pair count and that many pairs. A group of class 3 with the pair
    // 0x0004/0x0006 makes message sends count in class 3, and OnRateChange later gets that class
    // back through GetRateClass.
    while (body.ReadWORD(&wClassId) && body.ReadWORD(&wPairs)) {
        unsigned short wFamily, wSubtype;
        for (unsigned short i = 0; i < wPairs; ++i) {
            if (!body.ReadWORD(&wFamily) || !body.ReadWORD(&wSubtype)) break;
            lpdgManager->AddRateClass(wFamily, wSubtype, wClassId);
        }
    }
    // The list may have come first and ended the set-up already.
    if (CallHook<&EngineHooks::CurrentSetupStage>() == SetupStage::kRates)
        CallHook<&EngineHooks::BeginSetupStage>(SetupStage::kList);
    // Without limits for the message class there is no level to pace sends by. Turning fExtrim on
    // makes the server's code 4 and code 8 notices steer the send timer instead.
    if (fWellCome && !fMessagesClass) {
        OutToConsole(kTextNoLimits, fSysHist);
        OutToConsole(kTextNoSafeSpeed, fSysHist);
        fExtrim = true;
    }
}

// A code-8 notice in the fExtrim regime: pause, or pick a slower pace by how far the level
// has fallen between the limit and the alert level.
void SlowDown(const RateRecord& record) {
    // Below the limit sending stops altogether. The send timer stays off until the code 4 branch
    // of OnRateChange switches it on again.
    if (record.dwCurrent < record.dwLimit) {
        // The three lines are shown when the timer is about to stop; further notices during the
        // same pause find it off and print nothing.
        if (IsSessionTimerOn(SessionTimer::kSend))
            for (const char* szLine : kTextPaused) OutToConsole(szLine, fSysHist);
        SwitchSessionTimer(SessionTimer::kSend, false);
        return;
    }
    if (record.dwCurrent >= record.dwAlert) return;
    // Here dwLimit <= dwCurrent < dwAlert holds, so the unsigned subtraction cannot wrap. With
    // alert 3000 and limit 2400 a third is 200: from 2800 up the pace is slow, from 2600 to 2799
    // slower, and from 2400 to 2599 slowest.
    unsigned int dwThird = (record.dwAlert - record.dwLimit) / 3;
    // The notice is printed when the timer still runs at the normal pace, so later steps between
    // the slow paces stay silent.
    if (CallHook<&EngineHooks::TimerInterval>(SessionTimer::kSend) ==
        lpdgManager->wPace[kPaceNormal])
        OutToConsole(kTextSlower, fSysHist);
    int nPace;
    if (record.dwCurrent >= record.dwAlert - dwThird) {
        nPace = kPaceSlow;
        lpdgManager->wBatchLimit = 2;
    } else if (record.dwCurrent >= record.dwLimit + dwThird) {
        nPace = kPaceSlower;
        lpdgManager->wBatchLimit = 2;
    } else {
        nPace = kPaceSlowest;
        lpdgManager->wBatchLimit = 1;
    }
    SetSessionInterval(SessionTimer::kSend, lpdgManager->wPace[nPace]);
}

// Handles the three codes the client knows and leaves the stored levels alone for others. A code 4
// without fExtrim, or a code 2 with it, changes no pace and just updates the levels.
void OnRateChange(ByteReader& body) {
    unsigned short wCode = 0;
    if (!body.ReadWORD(&wCode)) return;
    if (wCode != kRateWarning && wCode != kRateClear && wCode != kRateLevels) return;
    // Codes 2 and 4 have the record right behind the code. For code 8 it starts at offset 12, and
    // as the code has already taken 2 bytes, 10 more are skipped.
    if (wCode == kRateLevels && !body.Skip(kRateLevelsRecordOffset - 2)) return;
    RateRecord record;
    if (!ReadRateRecord(body, record)) return;

    // Undoes all that SlowDown may have changed: the interval, a stopped timer and the batch
    // limit, which goes back to the configured nStartCount.
    if (wCode == kRateClear && fExtrim) {
        SetSessionInterval(SessionTimer::kSend, lpdgManager->wPace[kPaceNormal]);
        SwitchSessionTimer(SessionTimer::kSend, true);
        lpdgManager->wBatchLimit = nStartCount.load();
        OutToConsole(kTextNormal, fSysHist);
    } else if (wCode == kRateLevels && fExtrim) {
        SlowDown(record);
    } else if ((wCode == kRateLevels || (wCode == kRateWarning && !fExtrim)) &&
               record.wClassId == lpdgManager->GetRateClass(kFamilyMessages, 0x0006)) {
        // Servers warn with code 2. The generous estimate must end at the first warning about
        // message sends too: a bot that never sees code 8 would keep counting time four times
        // over and run its class down into drops and a sign-off.
        fNightFormula = false;
    }
    // Reached by every notice with a known code and a complete record, whichever branch ran, so
    // the manager's levels follow the server even when the pace stays as it is.
    ApplyRateRecord(record);
}

// The screen name of a presence notice, or false when the notice is too short.
bool PresenceName(ByteReader& body, String& strName) {
    // The notice starts with a length byte and the name. The whole name must be present, although
    // no more than kMaxPresenceName characters of it are kept.
    unsigned char bLength = 0;
    const unsigned char* lpName = nullptr;
    if (!body.ReadBYTE(&bLength) || !body.ReadBytes(bLength, &lpName)) return false;
    // The buffer is zero-filled and one byte longer than the most that is copied, so the text is
    // always terminated. A name of 12 characters is cut to its first 10.
    char szName[kMaxPresenceName + 1] = {};
    memcpy(szName, lpName, bLength < kMaxPresenceName ? bLength : kMaxPresenceName);
    strName = szName;
    return true;
}

// Turns a buddy notice into a roster change, a console line and, when a chat member leaves, a new
// pace. Without the roster hooks it does nothing.
void OnPresence(ByteReader& body, bool fOnline) {
    String strUIN;
    if (CurrentEngineHooks().IsOnline == nullptr || !PresenceName(body, strUIN)) return;
    const char* szUIN = strUIN.c_str();
    if (fOnline) {
        // A repeated notice for a contact already on-line, or one for a name that is not in the
        // roster, changes no state and prints nothing.
        if (!CallHook<&EngineHooks::IsOnline>(szUIN) && CallHook<&EngineHooks::IsContact>(szUIN)) {
            CallHook<&EngineHooks::SetOnline>(szUIN, true);
            OutToConsole(CallHook<&EngineHooks::ContactName>(szUIN) + kTextOnline, fSysHist);
        }
    } else if (CallHook<&EngineHooks::IsOnline>(szUIN)) {
        CallHook<&EngineHooks::SetOnline>(szUIN, false);
        // Membership has to be asked before LeaveOffline, because afterwards the contact may no
        // longer count as a member and the pace would not be recomputed.
        bool fWasInChat = CallHook<&EngineHooks::IsMember>(szUIN);
        CallHook<&EngineHooks::LeaveOffline>(szUIN);
        OutToConsole(CallHook<&EngineHooks::ContactName>(szUIN) + kTextOffline, fSysHist);
        // The member count sets the pace of relayed lines.
        if (fWasInChat) SetTimeReg();
    }
    // Runs after every readable notice, including those that changed nothing above.
    CallHook<&EngineHooks::RosterChanged>();
}

void HandleService(const SnacHead& head, ByteReader& body, TCustomWinSocket* lpSocket) {
    switch (head.wSubtype) {
    case kServiceError: OnServerError(body); break;
    case kServiceServerReady: OnServerReady(body, lpSocket); break;
    case kServiceRateInfo: OnRateInfo(body); break;
    case kServiceRateChange: OnRateChange(body); break;
    case kServicePause:
        OutToConsole(kTextServerPause, fSysHist);
        // Arms the reconnect timer ahead of the announced disconnect. OnRateInfo switches it off
        // once a session gets its rate reply.
        SwitchSessionTimer(SessionTimer::kReconnectDelay, true);
        break;
    default: break;
    }
}

}  // namespace

const char* SnacErrorText(uint16_t wCode) {
    // The bound follows the table's size, so a text appended to the table is found without another
    // change. Entry 0 is null, which is why code 0 has no text either.
    if (wCode >= sizeof(kSnacErrors) / sizeof(kSnacErrors[0])) return nullptr;
    return kSnacErrors[wCode];
}

// Returns a pointer into constant tables, which the caller must not free. For an unknown family
// the count is set to 0, so a loop over the words, as in OnServerReady, needs no null check.
const uint16_t* FamilyVersionWords(uint16_t wFamily, std::size_t* lpCount) {
    for (const FamilyVersions& row : kFamilyVersions) {
        if (row.wFamily != wFamily) continue;
        *lpCount = row.nCount;
        return row.lpWords;
    }
    *lpCount = 0;
    return nullptr;
}

// Codes without a text print nothing. The list handler in oscar/Ssi.cpp reports its error codes
// through this as well.
void DGManager::GlobalError(unsigned short wCode) {
    const char* szText = SnacErrorText(wCode);
    if (szText != nullptr) OutToConsole(szText, fSysHist);
}

// Returns false when the SNAC head cannot be read. An unknown family or an ignored subtype still
// counts as handled and gives true.
bool DGManager::HandleSNAC(unsigned char* lpSnac, unsigned short wLength,
                           TCustomWinSocket* lpSocket) {
    SnacHead head;
    if (!GetSnacHead(lpSnac, wLength, &head)) {
        OutToConsole(kTextBadSnac, fSysHist);
        return false;
    }
    // Must stay behind the head check: for a SNAC shorter than its header, the remaining length
    // computed here would be wrong.
    ByteReader body(lpSnac + kSnacHeaderSize, wLength - kSnacHeaderSize);
    switch (head.wFamily) {
    case kFamilyService: HandleService(head, body, lpSocket); break;
    case kFamilyLocation:
        // The keep-alive's answer ends its wait, never a reconnect.
        if (head.wSubtype == kLocationRights) EndReplyWait();
        break;
    case kFamilyBuddy:
        if (head.wSubtype == kBuddyOnline || head.wSubtype == kBuddyOffline)
            OnPresence(body, head.wSubtype == kBuddyOnline);
        break;
    case kFamilyMessages: HandleMessageSNAC(lpSnac, wLength, lpSocket); break;
    // The list handler gets the whole SNAC and reads the head again itself, while the login
    // handler below gets the subtype and a reader already placed at the body.
    case kFamilyList: HandleListSNAC(lpSnac, wLength, lpSocket); break;
    case kFamilyLogin: HandleLoginSNAC(head.wSubtype, body, lpSocket); break;
    case kFamilyBos:
    // Known families that need no action here; listing them keeps them out of the unknown-family
    // line below.
    case kFamilyLookup: break;
    default: {
        String strLine;
        strLine.sprintf("SNAC of an unknown family ignored: 0x%04X/0x%04X", head.wFamily,
                        head.wSubtype);
        OutToConsole(strLine, fSysHist);
        break;
    }
    }
    return true;
}

// Ends the set-up once per connection. The order matters: stages and timers first, then list
// activation, status and client ready, and last the messages that waited.
bool FinishSetup(TCustomWinSocket* lpSocket) {
    // The exchange tests and clears the flag in one step, so one caller gets through. With a list
    // in several parts the first part ends the set-up, and later calls return false.
    if (!fWellCome.exchange(false)) return false;
    CallHook<&EngineHooks::EndSetupStages>();
    OutToConsole("Welcome!!!", fHist);
    if (fMidSpeed) {
        // Replaces the 300 ms and 800 ms that OnServerReady set for the time of the set-up.
        SetSessionInterval(SessionTimer::kPacket, kMidSetupMs);
        SetSessionInterval(SessionTimer::kSend, kMidSetupMs);
    }
    CallHook<&EngineHooks::ResetStallLimits>();
    // The working phase begins before SendOutageQueue runs at the end, since messages sent while
    // the bot is not in session go to the outage queue.
    EnterPhase(ConnectionPhase::kWorking);
    SwitchSessionTimer(SessionTimer::kKeepAlive, true);

    // Each of the three packets is created on its own, so a refused one does not hold back the
    // others, and the function still returns true.
    if (lpdgManager->CreatePacket(kFlapChannelSnac)) {
        lpdgManager->AddSNAC(kFamilyList, kSsiSubActivate, 0);
        for (std::size_t i = 0; i < kListActivateBytes; ++i) lpdgManager->AddBYTE(0);
        lpdgManager->SendPacket(lpSocket, false);
    }
    if (lpdgManager->CreatePacket(kFlapChannelSnac)) {
        lpdgManager->AddSNAC(kFamilyService, kServiceSetStatus, 0);
        lpdgManager->AddTLVDWORD(kTlvStatus, kSetupStatus);
        lpdgManager->SendPacket(lpSocket, false);
    }
    if (lpdgManager->CreatePacket(kFlapChannelSnac)) {
        lpdgManager->AddSNAC(kFamilyService, kServiceClientReady, 0);
        for (const ClientReadyEntry& entry : kClientReady) {
            lpdgManager->AddWORD(entry.wFamily);
            lpdgManager->AddWORD(entry.wVersion);
            lpdgManager->AddWORD(kToolId);
            lpdgManager->AddWORD(kToolVersion);
        }
        lpdgManager->SendPacket(lpSocket, false);
    }
    // What was said while the bot was off-line leaves now, in order, after the set-up.
    SendOutageQueue();
    return true;
}
