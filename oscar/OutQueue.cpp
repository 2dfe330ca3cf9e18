// The outgoing queue: packets wait here until the sender thread packs them into a batch of
// at most the batch limit, stamps their FLAP sequence numbers and writes the batch with one
// socket call, as far as the model of the server's rate classes allows.
#include "oscar/OutQueue.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "oscar/DGManager.h"
#include "oscar/EngineHooks.h"
#include "runtime/ClientSocket.h"
#include "settings/Console.h"
#include "settings/Settings.h"

std::atomic<unsigned short> nStartCount{4};

namespace {

std::atomic<unsigned int (*)()> pfnEngineClock{nullptr};

constexpr unsigned short kRateClassMessages = 3;
constexpr unsigned short kNoClassCount = 255;
constexpr unsigned short kMaxCount = 0xFFFF;
constexpr unsigned int kThresholdMargin = 50;

constexpr unsigned short kNormalPace[kPaceCount] = {1000, 2000, 4000, 8000};
constexpr unsigned short kNormalBatchLimit = 4;
constexpr unsigned short kNormalStartCount = 4;

// The fExtrim regime, by number of chat members (rows in ascending order).
// clang-format off
constexpr SpeedRow kSpeedTable[] = {
    {0, 4, 3, {1000, 2000, 4000, 5000}, 1000},
    {3, 4, 3, {1000, 3000, 4000, 5000}, 1000},
    {4, 3, 3, {2000, 4000, 5000, 6000}, 2000},
    {6, 2, 2, {4000, 6000, 8000, 9000}, 4000},
    {8, 2, 2, {5000, 7000, 8000, 10000}, 5000},
    {13, 2, 2, {6000, 7000, 8000, 10000}, 6000},
};
// clang-format on

constexpr unsigned short kFamilyMessages = 0x0004;
constexpr unsigned short kSubtypeMessageSend = 0x0006;
// The full queue reports its first drop and every this many after it.
constexpr unsigned long kOutQueueReportEvery = 1000;

// An ICBM send: a message, not the session's own traffic.
bool IsMessageSend(const unsigned char* lpFrame, unsigned short wLength) {
    if (wLength < kFlapHeaderSize + kSnacHeaderSize || lpFrame[1] != kFlapChannelSnac) return false;
    const unsigned char* lpSnac = lpFrame + kFlapHeaderSize;
    return ((lpSnac[0] << 8) | lpSnac[1]) == kFamilyMessages &&
           ((lpSnac[2] << 8) | lpSnac[3]) == kSubtypeMessageSend;
}

// A chat line is sent only while its recipient is still in the chat.
bool IsLeftChatMessage(const Datagram& dgPacket) {
    if (!dgPacket.fChatMessage) return false;
    return !CallHook<&EngineHooks::IsMember>(dgPacket.szRecipient);
}

}  // namespace

unsigned int EngineTime() {
    unsigned int (*pfnClock)() = pfnEngineClock.load();
    if (pfnClock != nullptr) return pfnClock();
    return static_cast<unsigned int>(static_cast<unsigned long long>(time(nullptr)) * 1000ull);
}

void SetEngineClock(unsigned int (*pfnClock)()) { pfnEngineClock = pfnClock; }

unsigned int LevelFormula(unsigned int dwWindow, unsigned int dwLevel, unsigned int dwElapsed,
                          bool fNight) {
    // A window of 0 from the server would divide by zero; it is taken as 1 (no memory).
    double dWindow = dwWindow == 0 ? 1.0 : static_cast<double>(dwWindow);
    double dTime = static_cast<double>(dwElapsed) * (1.0 / dWindow);
    if (fNight) dTime *= 4.0;
    double dLevel = ((dWindow - 1.0) / dWindow) * static_cast<double>(dwLevel) + dTime;
    if (dLevel >= 4294967295.0) return 0xFFFFFFFFu;
    if (dLevel <= 0.0) return 0;
    return static_cast<unsigned int>(dLevel);
}

const SpeedRow& SpeedRowFor(unsigned nChatMembers) {
    const SpeedRow* lpRow = &kSpeedTable[0];
    for (const SpeedRow& row : kSpeedTable)
        if (nChatMembers >= row.nMinMembers) lpRow = &row;
    return *lpRow;
}

void SetTimeReg() {
    DGManager* lpManager = lpdgManager;
    if (lpManager == nullptr) return;
    if (!fExtrim) {
        for (int i = 0; i < kPaceCount; ++i) lpManager->wPace[i] = kNormalPace[i];
        nStartCount = kNormalStartCount;
        lpManager->wBatchLimit = kNormalBatchLimit;
        lpManager->SetLevelType(SpeedLevelType(lpManager->GetLevelType()));
        return;
    }
    unsigned nMembers = CallHook<&EngineHooks::MemberCount>();
    const SpeedRow& row = SpeedRowFor(nMembers);
    lpManager->wBatchLimit = row.wBatchLimit;
    nStartCount = row.wStartCount;
    for (int i = 0; i < kPaceCount; ++i) lpManager->wPace[i] = row.aPace[i];
    SetSessionInterval(SessionTimer::kSend, row.wTimer);
}

// ---- The queue ---------------------------------------------------------------------

void DGManager::AddPacket(void* lpSocket, const unsigned char* lpFrame, bool fChatMessage) {
    AddPacket(lpSocket, lpFrame, fChatMessage, nullptr, 0, nullptr, 0);
}

void DGManager::AddPacket(void* lpSocket, const unsigned char* lpFrame, bool fChatMessage,
                          const char* szUIN, unsigned int dwMesId, const char* lpText,
                          std::size_t nTextLength) {
    if (lpFrame == nullptr) return;
    Datagram dgPacket;
    dgPacket.wLength = static_cast<unsigned short>(kFlapHeaderSize + DataLengthOf(lpFrame));
    dgPacket.vBytes.assign(lpFrame, lpFrame + dgPacket.wLength);
    dgPacket.lpSocket = lpSocket;
    dgPacket.fChatMessage = fChatMessage;
    dgPacket.fMessage = IsMessageSend(lpFrame, dgPacket.wLength);
    // Every message keeps its recipient and text, so that a lost session gives it back
    // (TakeQueuedMessages); chat lines also join by them.
    if (fChatMessage || (dgPacket.fMessage && lpText != nullptr)) {
        if (dgPacket.wLength > kIcbmRecipientOffset) {
            unsigned char bLength = lpFrame[kIcbmRecipientOffset];
            if (bLength <= kMaxScreenName &&
                kIcbmRecipientOffset + 1u + bLength <= dgPacket.wLength) {
                dgPacket.bRecipientLength = bLength;
                memcpy(dgPacket.szRecipient, lpFrame + kIcbmRecipientOffset + 1, bLength);
                dgPacket.szRecipient[bLength] = '\0';
            }
        }
        if (szUIN != nullptr)
            dgPacket.dwRecipientUIN = static_cast<unsigned int>(strtoul(szUIN, nullptr, 10));
        dgPacket.dwMessageId = dwMesId;
        if (lpText != nullptr && nTextLength > 0) dgPacket.strText.assign(lpText, nTextLength);
    }
    unsigned long nDropped = 0;
    {
        std::lock_guard<std::mutex> guard(mtxQueue);
        nDropped = PushQueued(std::move(dgPacket));
    }
    if (nDropped % kOutQueueReportEvery == 1 || (kOutQueueReportEvery == 1 && nDropped > 0)) {
        String strLine;
        strLine.sprintf("Outgoing queue: more than %u messages wait, the oldest is dropped "
                        "(%lu so far)",
                        kOutQueueLimit, nDropped);
        OutToConsole(strLine, fSysHist);
    }
}

bool DGManager::DeletePacket() {
    std::lock_guard<std::mutex> guard(mtxQueue);
    if (QueuedEmpty()) return false;
    PopQueuedFront();
    return true;
}

std::vector<QueuedPacket> DGManager::TakeQueuedMessages() {
    // Copied and cleared under one hold: a message queued in between would be cleared
    // without ever being handed back.
    std::lock_guard<std::mutex> guard(mtxQueue);
    std::vector<QueuedPacket> vMessages;
    for (const Datagram& dg : dqQueue)
        if (dg.fMessage && !dg.strText.empty())
            vMessages.push_back(QueuedPacket{dg.vBytes, dg.lpSocket, dg.fChatMessage,
                                             dg.dwRecipientUIN, dg.dwMessageId, dg.strText});
    ClearQueued();
    return vMessages;
}

void DGManager::EmptyQueue() {
    // The messages that never left go back to the sending side, which keeps them for the
    // next session.
    std::vector<QueuedPacket> vUnsent = TakeQueuedMessages();
    if (auto pfnKeep = CurrentEngineHooks().KeepUnsent) pfnKeep(std::move(vUnsent));
    // A new session starts the server's levels afresh: the exact levels come again from its
    // rate reply.
    std::lock_guard<std::mutex> limits(mtxLimits);
    for (PacketLimits& plClass : dqLimits) plClass.dwExactLevel = 0;
}

void DGManager::AbandonBatch() {
    // A batch being written belongs to the sender; it ends with that run.
    std::unique_lock<std::mutex> lock(mtxBatch, std::try_to_lock);
    if (!lock.owns_lock() || !lpBatch) return;
    wFlapSequence = static_cast<unsigned short>(wFlapSequence - wFramesInBatch);
    lpBatch.reset();
    wFramesInBatch = 0;
}

std::size_t DGManager::QueueLength() {
    std::lock_guard<std::mutex> guard(mtxQueue);
    return dqPriority.size() + dqQueue.size();
}

unsigned long DGManager::DroppedMessages() {
    std::lock_guard<std::mutex> guard(mtxQueue);
    return nOutDropped;
}

std::vector<QueuedPacket> DGManager::SnapshotQueue() {
    std::lock_guard<std::mutex> guard(mtxQueue);
    std::vector<QueuedPacket> vCopy;
    for (const Datagram& dg : dqPriority)
        vCopy.push_back(QueuedPacket{dg.vBytes, dg.lpSocket, dg.fChatMessage, dg.dwRecipientUIN,
                                     dg.dwMessageId, dg.strText});
    for (const Datagram& dg : dqQueue)
        vCopy.push_back(QueuedPacket{dg.vBytes, dg.lpSocket, dg.fChatMessage, dg.dwRecipientUIN,
                                     dg.dwMessageId, dg.strText});
    return vCopy;
}

static bool IsJoinable(const Datagram& dgPacket) {
    return dgPacket.fChatMessage && !dgPacket.strText.empty();
}

unsigned long DGManager::PushQueued(Datagram&& dgPacket) {
    // What keeps the session alive (keep-alives, replies to the server, set-up and list
    // packets: everything but messages) leaves ahead of the messages that wait.
    if (!dgPacket.fMessage) {
        dqPriority.push_back(std::move(dgPacket));
        return 0;
    }
    unsigned long nReport = 0;
    if (dqQueue.size() >= kOutQueueLimit) {
        PopMessageFront();
        nReport = ++nOutDropped;
    }
    bool fJoinable = IsJoinable(dgPacket);
    unsigned int dwUIN = dgPacket.dwRecipientUIN;
    dqQueue.push_back(std::move(dgPacket));
    if (fJoinable) umJoinable[dwUIN] = qwFrontSerial + dqQueue.size() - 1;
    return nReport;
}

bool DGManager::QueuedEmpty() const { return dqPriority.empty() && dqQueue.empty(); }

Datagram& DGManager::QueuedFront() {
    return !dqPriority.empty() ? dqPriority.front() : dqQueue.front();
}

void DGManager::PopQueuedFront() {
    if (!dqPriority.empty()) {
        dqPriority.pop_front();
        return;
    }
    PopMessageFront();
}

void DGManager::PopMessageFront() {
    const Datagram& dgFirst = dqQueue.front();
    if (IsJoinable(dgFirst)) {
        // A later line for the same recipient would have taken the entry over; if it still
        // names the front one, nothing joinable for that recipient is left behind it.
        auto it = umJoinable.find(dgFirst.dwRecipientUIN);
        if (it != umJoinable.end() && it->second == qwFrontSerial) umJoinable.erase(it);
    }
    dqQueue.pop_front();
    ++qwFrontSerial;
}

void DGManager::ClearQueued() {
    qwFrontSerial += dqQueue.size();
    dqPriority.clear();
    dqQueue.clear();
    umJoinable.clear();
}

Datagram* DGManager::FindJoinable(unsigned int dwRecipientUIN) {
    auto it = umJoinable.find(dwRecipientUIN);
    if (it == umJoinable.end()) return nullptr;
    unsigned long long qwIndex = it->second - qwFrontSerial;
    if (it->second < qwFrontSerial || qwIndex >= dqQueue.size()) return nullptr;
    Datagram& dgWaiting = dqQueue[static_cast<std::size_t>(qwIndex)];
    if (!IsJoinable(dgWaiting) || dgWaiting.dwRecipientUIN != dwRecipientUIN) return nullptr;
    return &dgWaiting;
}

void DGManager::DropLeftChatMessages() {
    while (!QueuedEmpty() && IsLeftChatMessage(QueuedFront())) PopQueuedFront();
}

unsigned short DGManager::ClassOf(const Datagram& dgPacket) {
    if (dgPacket.wLength < kFlapHeaderSize + 4) return 0;
    const unsigned char* lpData = dgPacket.vBytes.data() + kFlapHeaderSize;
    return GetRateClass(static_cast<unsigned short>((lpData[0] << 8) | lpData[1]),
                        static_cast<unsigned short>((lpData[2] << 8) | lpData[3]));
}

void DGManager::StampSequence(Datagram& dgPacket) {
    unsigned short wSequence = wFlapSequence;
    dgPacket.vBytes[2] = static_cast<unsigned char>(wSequence >> 8);
    dgPacket.vBytes[3] = static_cast<unsigned char>(wSequence);
    wFlapSequence = static_cast<unsigned short>(wSequence + 1);
}

void DGManager::TakeFirstIntoBatch(unsigned short wClassId) {
    Datagram& dgFirst = QueuedFront();
    if (dgFirst.fChatMessage) AddIDForUIN(dgFirst.dwRecipientUIN, dgFirst.dwMessageId);
    StampSequence(dgFirst);
    lpBatch->vBytes.insert(lpBatch->vBytes.end(), dgFirst.vBytes.begin(), dgFirst.vBytes.end());
    lpBatch->wLength = static_cast<unsigned short>(lpBatch->vBytes.size());
    AddCls(wClassId);
    PopQueuedFront();
    ++wFramesInBatch;
}

bool DGManager::CreateDatagram() {
    if (lpBatch) return false;
    std::lock_guard<std::mutex> guard(mtxQueue);
    DropLeftChatMessages();
    if (QueuedEmpty()) return false;
    unsigned short wClassId = ClassOf(QueuedFront());
    if (wClassId != 0) {
        SetTmpLevel(wClassId, GetRateLevel(wClassId));
        SetTmpLastTime(wClassId, GetLastTime(wClassId));
        {
            std::lock_guard<std::mutex> limits(mtxLimits);
            if (PacketLimits* lpClass = FindLimits(wClassId)) {
                lpClass->dwExactTmpLevel = lpClass->dwExactLevel;
                lpClass->dwExactTmpLastTime = lpClass->dwExactLastTime;
            }
        }
        if (CheckRateLevel(wClassId) == 0) return false;
    }
    lpBatch.reset(new Datagram);
    lpBatch->vBytes.reserve(kBatchBufferSize);
    lpBatch->lpSocket = QueuedFront().lpSocket;
    wFramesInBatch = 0;
    ClearClsList();
    TakeFirstIntoBatch(wClassId);
    return true;
}

void DGManager::ComplectDatagram() {
    if (!lpBatch) return;
    unsigned short wRoom = wBatchLimit > 0 ? static_cast<unsigned short>(wBatchLimit - 1) : 0;
    std::lock_guard<std::mutex> guard(mtxQueue);
    while (wRoom > 0 && !QueuedEmpty() && QueuedFront().lpSocket == lpBatch->lpSocket) {
        Datagram& dgFirst = QueuedFront();
        if (IsLeftChatMessage(dgFirst)) {
            PopQueuedFront();
            continue;
        }
        // The batch's length is 16 bits wide: a frame that would not fit waits for the next.
        if (lpBatch->vBytes.size() + dgFirst.wLength > 0xFFFF) return;
        unsigned short wClassId = ClassOf(dgFirst);
        if (wClassId != 0 && CheckRateLevel(wClassId) == 0) return;
        TakeFirstIntoBatch(wClassId);
        --wRoom;
    }
}

unsigned short DGManager::SendDatagrams(unsigned short wMaxBatches) {
    // One sender at a time: a second one (started while the first still writes) leaves
    // the queue to it instead of waiting behind a blocked connection.
    std::unique_lock<std::mutex> lock(mtxBatch, std::try_to_lock);
    if (!lock.owns_lock()) return 0;
    if (QueueLength() == 0) return 0;
    // A connection known to be gone gets nothing: what waits is kept for the next session.
    auto pfnLive = CurrentEngineHooks().ConnectionLive;
    if (pfnLive != nullptr && !pfnLive()) return 0;
    unsigned short wBatches = 0;
    for (;;) {
        if (!CreateDatagram()) break;
        ComplectDatagram();
        if (lpBatch) {
            // A batch that did not leave whole has desynchronised the stream: the
            // connection is treated as lost rather than written on for ever.
            if (!SocketSendBuf(lpBatch->lpSocket, lpBatch->vBytes.data(), lpBatch->wLength))
                CallHook<&EngineHooks::SendFailed>(lpBatch->lpSocket);
            CalcNewLevel();
            lpBatch.reset();
        }
        ++wBatches;
        if (QueueLength() == 0 || wBatches >= wMaxBatches) break;
    }
    return wBatches;
}

// ---- The rate model ----------------------------------------------------------------

PacketLimits* DGManager::FindLimits(unsigned short wClassId) {
    for (PacketLimits& plClass : dqLimits)
        if (plClass.wClassId == wClassId) return &plClass;
    return nullptr;
}

void DGManager::CalcNewLevel() {
    if (vBatchClasses.empty()) return;
    if (GetRateLevel(vBatchClasses.front()) == 0) return;
    std::lock_guard<std::mutex> guard(mtxLimits);
    if (dqLimits.empty()) return;
    unsigned int dwNow = EngineTime();
    // Each frame applies the formula once; frames after the first of a run of one class
    // find no time elapsed since the one before.
    for (unsigned short wClassId : vBatchClasses) {
        if (wClassId == 0) continue;
        PacketLimits* lpClass = FindLimits(wClassId);
        if (lpClass == nullptr) continue;
        unsigned int dwLevel = LevelFormula(lpClass->dwWindowSize, lpClass->dwCurrentLevel,
                                            dwNow - lpClass->dwLastTime,
                                            fNightFormula && wClassId == kRateClassMessages);
        if (dwLevel > lpClass->dwMaxLevel) dwLevel = lpClass->dwMaxLevel;
        lpClass->dwCurrentLevel = dwLevel;
        lpClass->dwLastTime = dwNow;
        if (lpClass->dwExactLevel == 0) continue;
        unsigned int dwExact = LevelFormula(lpClass->dwWindowSize, lpClass->dwExactLevel,
                                            dwNow - lpClass->dwExactLastTime, false);
        lpClass->dwExactLevel = dwExact > lpClass->dwMaxLevel ? lpClass->dwMaxLevel : dwExact;
        lpClass->dwExactLastTime = dwNow;
    }
}

unsigned short DGManager::CheckRateLevel(unsigned short wClassId) {
    if (fExtrim) return kNoClassCount;
    std::lock_guard<std::mutex> guard(mtxLimits);
    return CheckRateLevelLocked(wClassId);
}

unsigned short DGManager::CheckRateLevelLocked(unsigned short wClassId) {
    PacketLimits* lpClass = FindLimits(wClassId);
    if (lpClass == nullptr || lpClass->dwTmpLevel == 0) return kNoClassCount;
    unsigned int dwThreshold;
    switch (wLevelType.load()) {
    case kLevelMidSpeed: dwThreshold = lpClass->dwClearLevel + kThresholdMargin; break;
    case kLevelHiSpeed: dwThreshold = lpClass->dwAlertLevel + kThresholdMargin; break;
    default: dwThreshold = lpClass->dwClearLevel; break;
    }
    bool fNight = fNightFormula && wClassId == kRateClassMessages;
    unsigned int dwNow = EngineTime();
    // The generous estimate is corrected only by the server's warning, which may wait behind
    // many incoming frames (the connection is read one frame at a time); meanwhile the exact
    // level keeps the sender above the alert level.
    if (lpClass->dwExactTmpLevel != 0) {
        unsigned int dwExact = LevelFormula(lpClass->dwWindowSize, lpClass->dwExactTmpLevel,
                                            dwNow - lpClass->dwExactTmpLastTime, false);
        if (dwExact > lpClass->dwMaxLevel) dwExact = lpClass->dwMaxLevel;
        if (dwExact <= lpClass->dwAlertLevel + kThresholdMargin) return 0;
        lpClass->dwExactTmpLevel = dwExact;
        lpClass->dwExactTmpLastTime = dwNow;
    }
    unsigned int dwLevel = lpClass->dwTmpLevel;
    unsigned int dwTime = lpClass->dwTmpLastTime;
    unsigned short wCount = 0;
    bool fFirst = true;
    // Callers only tell 0 from more; the count stops at the top of its range so that a
    // huge window cannot keep the sender here.
    do {
        dwLevel = LevelFormula(lpClass->dwWindowSize, dwLevel, dwNow - dwTime, fNight);
        dwTime = dwNow;
        if (dwLevel > dwThreshold) ++wCount;
        if (dwLevel > lpClass->dwMaxLevel) dwLevel = lpClass->dwMaxLevel;
        if (fFirst) {
            lpClass->dwTmpLevel = dwLevel;
            lpClass->dwTmpLastTime = dwNow;
            fFirst = false;
        }
    } while (dwLevel > dwThreshold && wCount < kMaxCount);
    return wCount;
}

void DGManager::SetLimitLevels(unsigned short wClassId, unsigned int dwWindow, unsigned int dwClear,
                               unsigned int dwAlert, unsigned int dwLimit,
                               unsigned int dwDisconnect, unsigned int dwCurrent,
                               unsigned int dwMax, unsigned int dwLastTime, unsigned char bState) {
    std::lock_guard<std::mutex> guard(mtxLimits);
    PacketLimits* lpClass = FindLimits(wClassId);
    bool fNew = lpClass == nullptr;
    PacketLimits plNew;
    if (fNew) lpClass = &plNew;
    lpClass->wClassId = wClassId;
    lpClass->dwWindowSize = dwWindow;
    lpClass->dwClearLevel = dwClear;
    lpClass->dwAlertLevel = dwAlert;
    lpClass->dwLimitLevel = dwLimit;
    lpClass->dwDisconnectLevel = dwDisconnect;
    lpClass->dwCurrentLevel = dwCurrent;
    lpClass->dwMaxLevel = dwMax;
    lpClass->dwServerLastTime = dwLastTime;
    lpClass->bState = bState;
    unsigned int dwNow = EngineTime();
    if (!fNew) {
        // A notice may have waited behind other frames: its level is taken only where it is
        // lower than the exact level the sends since would give.
        unsigned int dwExact = LevelFormula(dwWindow, lpClass->dwExactLevel,
                                            dwNow - lpClass->dwExactLastTime, false);
        if (lpClass->dwExactLevel == 0 || dwCurrent < dwExact) {
            lpClass->dwExactLevel = dwCurrent;
            lpClass->dwExactLastTime = dwNow;
        }
        return;
    }
    plNew.dwTmpLevel = dwCurrent;
    plNew.dwLastTime = dwNow - dwLastTime;
    plNew.dwTmpLastTime = dwNow - dwLastTime;
    plNew.dwExactLevel = dwCurrent;
    plNew.dwExactLastTime = dwNow - dwLastTime;
    plNew.dwExactTmpLevel = dwCurrent;
    plNew.dwExactTmpLastTime = dwNow - dwLastTime;
    dqLimits.push_front(plNew);
}

bool DGManager::GetLimitLevels(unsigned short wClassId, unsigned int* lpWindow,
                               unsigned int* lpClear, unsigned int* lpAlert, unsigned int* lpLimit,
                               unsigned int* lpDisconnect, unsigned int* lpCurrent,
                               unsigned int* lpMax, unsigned int* lpLastTime,
                               unsigned char* lpState) {
    std::lock_guard<std::mutex> guard(mtxLimits);
    const PacketLimits* lpClass = FindLimits(wClassId);
    if (lpClass == nullptr) return false;
    if (lpWindow) *lpWindow = lpClass->dwWindowSize;
    if (lpClear) *lpClear = lpClass->dwClearLevel;
    if (lpAlert) *lpAlert = lpClass->dwAlertLevel;
    if (lpLimit) *lpLimit = lpClass->dwLimitLevel;
    if (lpDisconnect) *lpDisconnect = lpClass->dwDisconnectLevel;
    if (lpCurrent) *lpCurrent = lpClass->dwCurrentLevel;
    if (lpMax) *lpMax = lpClass->dwMaxLevel;
    if (lpLastTime) *lpLastTime = lpClass->dwServerLastTime;
    if (lpState) *lpState = lpClass->bState;
    return true;
}

#define VORBEL_CLASS_FIELD(Name, Field)                                             \
    void DGManager::Set##Name(unsigned short wClassId, unsigned int dwValue) {      \
        std::lock_guard<std::mutex> guard(mtxLimits);                               \
        if (PacketLimits* lpClass = FindLimits(wClassId)) lpClass->Field = dwValue; \
    }                                                                               \
    unsigned int DGManager::Get##Name(unsigned short wClassId) {                    \
        std::lock_guard<std::mutex> guard(mtxLimits);                               \
        PacketLimits* lpClass = FindLimits(wClassId);                               \
        return lpClass != nullptr ? lpClass->Field : 0;                             \
    }
VORBEL_CLASS_FIELD(RateLevel, dwCurrentLevel)
VORBEL_CLASS_FIELD(LastTime, dwLastTime)
VORBEL_CLASS_FIELD(TmpLevel, dwTmpLevel)
VORBEL_CLASS_FIELD(TmpLastTime, dwTmpLastTime)
#undef VORBEL_CLASS_FIELD

void DGManager::AddRateClass(unsigned short wFamily, unsigned short wSubtype,
                             unsigned short wClassId) {
    std::lock_guard<std::mutex> guard(mtxLimits);
    for (RateBond& rbFamily : dqRateMap) {
        if (rbFamily.wFamily != wFamily) continue;
        // Every session's rate reply lists the pairs again: a pair keeps one entry, which
        // takes the newest class, so that reconnects do not grow the map.
        for (RateEntry& reEntry : rbFamily.dqEntries) {
            if (reEntry.wSubtype == wSubtype) {
                reEntry.wClassId = wClassId;
                return;
            }
        }
        rbFamily.dqEntries.push_front(RateEntry{wSubtype, wClassId});
        return;
    }
    dqRateMap.push_front(RateBond{wFamily, {RateEntry{wSubtype, wClassId}}});
}

std::size_t DGManager::RateMapEntries() {
    std::lock_guard<std::mutex> guard(mtxLimits);
    std::size_t nEntries = 0;
    for (const RateBond& rbFamily : dqRateMap) nEntries += rbFamily.dqEntries.size();
    return nEntries;
}

unsigned short DGManager::GetRateClass(unsigned short wFamily, unsigned short wSubtype) {
    std::lock_guard<std::mutex> guard(mtxLimits);
    if (dqLimits.empty()) return 0;
    for (const RateBond& rbFamily : dqRateMap) {
        if (rbFamily.wFamily != wFamily) continue;
        for (const RateEntry& reEntry : rbFamily.dqEntries)
            if (reEntry.wSubtype == wSubtype) return reEntry.wClassId;
        return 0;
    }
    return 0;
}

unsigned short DGManager::GetRateClass() {
    std::lock_guard<std::mutex> guard(mtxQueue);
    if (QueuedEmpty()) return 0;
    return ClassOf(QueuedFront());
}

void DGManager::AddCls(unsigned short wClassId) { vBatchClasses.push_back(wClassId); }

void DGManager::ClearClsList() { vBatchClasses.clear(); }

void DGManager::SetLevelType(RateLevelType wType) { wLevelType = wType; }

// ---- Off-line detection --------------------------------------------------------------

void DGManager::AddIDForUIN(unsigned int dwUIN, unsigned int dwMesId) {
    std::lock_guard<std::mutex> guard(mtxOffline);
    dqOffline.push_back(DetectOffline{dwUIN, dwMesId});
    while (dqOffline.size() > kOfflineListMax) dqOffline.pop_front();
}

unsigned int DGManager::GetUINByID(unsigned int dwMesId) {
    std::lock_guard<std::mutex> guard(mtxOffline);
    for (const DetectOffline& doRecord : dqOffline)
        if (doRecord.dwMessageId == dwMesId) return doRecord.dwUIN;
    return 0;
}
