// The engine object and its packet builder: one outgoing packet at a time is assembled in
// the 10,240-byte build buffer under hSemCreatePack and handed to the outgoing queue.
#include "oscar/DGManager.h"

#include <cstring>

#include "oscar/OutQueue.h"
#include "runtime/Sinhro.h"
#include "settings/Console.h"
#include "settings/Settings.h"

DGManager* lpdgManager = nullptr;
std::atomic<bool> fWellCome{false};

namespace {

constexpr int kBuilderWaitMs = 5000;
// Indexed by kPaceNormal to kPaceSlowest.
constexpr unsigned short kInitialPace[kPaceCount] = {1000, 2000, 4000, 8000};
constexpr unsigned short kInitialBatchLimit = 4;

const char* const kEmptyPacketText =
    "\xCE\xF8\xE8\xE1\xEA\xE0! \xCF\xEE\xEF\xFB\xF2\xEA\xE0 \xEE\xF2\xEF\xF0\xE0\xE2\xE8\xF2\xFC "
    "\xEF\xF3\xF1\xF2\xEE\xE9 \xEF\xE0\xEA\xE5\xF2!";
const char* const kTooLongText = "Packet too long for the build buffer, not sent";

}  // namespace

// The sequence numbers start from the low 16 bits of the engine time, not from a fixed value.
DGManager::DGManager()
    : wFlapSequence(static_cast<unsigned short>(EngineTime())),
      wBatchLimit(kInitialBatchLimit),
      wLevelType(kLevelMidSpeed) {
    // wPace is an array of atomics, which cannot be assigned as a whole, so each entry is stored
    // separately.
    for (int i = 0; i < kPaceCount; ++i) wPace[i] = kInitialPace[i];
}

DGManager::~DGManager() = default;

bool DGManager::CreatePacket(unsigned char bChannel) {
    WaitForSingleObject(hSemCreatePack, kBuilderWaitMs);
    // The trailing () zeroes the buffer. The FLAP data length must start at 0, because appends
    // read it to find where the next byte goes.
    lpBuild.reset(new unsigned char[kBuildBufferSize]());
    lpBuild[0] = kFlapStart;
    lpBuild[1] = bChannel;
    fBuildSpoilt = false;
    return true;
}

// The length comes from the frame's own header, so no separate counter can drift from it. It is 0
// with no packet open and 6 for one just created; a SNAC header and a TLV with a word value bring
// it to 6 + 10 + 6 = 22.
unsigned short DGManager::PacketLength() const {
    if (!lpBuild) return 0;
    return static_cast<unsigned short>(kFlapHeaderSize + DataLengthOf(lpBuild.get()));
}

// Exactly full is allowed: at 10,238 bytes a word still fits, a double word does not. The first
// refusal sets fBuildSpoilt, so every later append is refused too, even a shorter one that would
// fit. That prevents a frame with a gap in the middle and keeps the console to one line per
// packet.
bool DGManager::Room(std::size_t nBytes) {
    if (!lpBuild || fBuildSpoilt) return false;
    if (PacketLength() + nBytes <= kBuildBufferSize) return true;
    fBuildSpoilt = true;
    OutToConsole(kTooLongText, fSysHist);
    return false;
}

// Appends at the end of the data and then raises the length in the header. A null lpBytes appends
// nBytes zeros.
void DGManager::PutBytes(const void* lpBytes, std::size_t nBytes) {
    if (!Room(nBytes)) return;
    unsigned char* lpFrame = lpBuild.get();
    std::size_t nLength = DataLengthOf(lpFrame);
    if (nBytes > 0) {
        if (lpBytes != nullptr)
            memcpy(lpFrame + kFlapHeaderSize + nLength, lpBytes, nBytes);
        else
            memset(lpFrame + kFlapHeaderSize + nLength, 0, nBytes);
    }
    SetDataLength(lpFrame, nLength + nBytes);
}

// The header goes to a fixed place right after the FLAP header, not to the end of the data, so
// this must be the first append after CreatePacket. Later it would overwrite the first ten data
// bytes while the length still grew by ten.
void DGManager::AddSNAC(unsigned short wFamily, unsigned short wSubtype, unsigned int dwRequestId) {
    if (!Room(kSnacHeaderSize)) return;
    unsigned char* lpSnac = lpBuild.get() + kFlapHeaderSize;
    const unsigned char aHead[kSnacHeaderSize] = {static_cast<unsigned char>(wFamily >> 8),
                                                  static_cast<unsigned char>(wFamily),
                                                  static_cast<unsigned char>(wSubtype >> 8),
                                                  static_cast<unsigned char>(wSubtype),
                                                  0,
                                                  0,
                                                  static_cast<unsigned char>(dwRequestId >> 24),
                                                  static_cast<unsigned char>(dwRequestId >> 16),
                                                  static_cast<unsigned char>(dwRequestId >> 8),
                                                  static_cast<unsigned char>(dwRequestId)};
    memcpy(lpSnac, aHead, kSnacHeaderSize);
    SetDataLength(lpBuild.get(), DataLengthOf(lpBuild.get()) + kSnacHeaderSize);
}

void DGManager::AddBYTE(unsigned char bValue) { PutBytes(&bValue, 1); }

// High byte first: 0x0131 goes out as 01 31.
void DGManager::AddWORD(unsigned short wValue) {
    const unsigned char aBytes[2] = {static_cast<unsigned char>(wValue >> 8),
                                     static_cast<unsigned char>(wValue)};
    PutBytes(aBytes, 2);
}

void DGManager::AddDWORD(unsigned int dwValue) {
    const unsigned char aBytes[4] = {
        static_cast<unsigned char>(dwValue >> 24), static_cast<unsigned char>(dwValue >> 16),
        static_cast<unsigned char>(dwValue >> 8), static_cast<unsigned char>(dwValue)};
    PutBytes(aBytes, 4);
}

// Writes the bare bytes; a caller whose field needs a length prefix appends it first.
void DGManager::AddSTR(unsigned short wLength, const void* lpBytes) { PutBytes(lpBytes, wLength); }

// A TLV goes in whole or not at all, so a refused one never leaves a stray header.
void DGManager::AddTLVBYTE(unsigned short wType, unsigned char bValue) {
    // The 4 is the type word and the length word. Header and value are checked together, so none
    // of the appends below can be refused halfway.
    if (!Room(4 + 1)) return;
    AddWORD(wType);
    AddWORD(1);
    AddBYTE(bValue);
}

void DGManager::AddTLVWORD(unsigned short wType, unsigned short wValue) {
    if (!Room(4 + 2)) return;
    AddWORD(wType);
    AddWORD(2);
    AddWORD(wValue);
}

void DGManager::AddTLVDWORD(unsigned short wType, unsigned int dwValue) {
    if (!Room(4 + 4)) return;
    AddWORD(wType);
    AddWORD(4);
    AddDWORD(dwValue);
}

void DGManager::AddTLVSTR(unsigned short wType, unsigned short wLength, const void* lpBytes) {
    if (!Room(4 + static_cast<std::size_t>(wLength))) return;
    AddWORD(wType);
    AddWORD(wLength);
    AddSTR(wLength, lpBytes);
}

// The wipe comes before the reset because both its address and its length come from the buffer.
// The semaphore goes last: a waiting CreatePacket may run at once and must find the old state
// cleared.
void DGManager::ReleaseBuilder() {
    // The login request is built here too: its roasted password goes with the buffer.
    if (lpBuild) WipeMemory(lpBuild.get(), PacketLength());
    lpBuild.reset();
    fBuildSpoilt = false;
    ReleaseSemaphore(hSemCreatePack, 1, nullptr);
}

// With no packet open there is nothing to give back, and releasing the semaphore anyway would
// raise its count without a matching wait.
void DGManager::DiscardPacket() {
    if (!lpBuild) return;
    ReleaseBuilder();
}

// A spoilt packet is not queued, but the builder is still released. The buffer is wiped right
// after AddPacket returns, so the queue may not keep a pointer into it.
void DGManager::SendPacket(void* lpSocket, bool fFlag) {
    if (!lpBuild) {
        OutToConsole(kEmptyPacketText, true);
        return;
    }
    if (!fBuildSpoilt) AddPacket(lpSocket, lpBuild.get(), fFlag);
    ReleaseBuilder();
}

void DGManager::SendPacket(void* lpSocket, bool fFlag, char* szUIN, unsigned int dwMesId,
                           char* szText) {
    SendPacket(lpSocket, fFlag, szUIN, dwMesId, szText, szText != nullptr ? strlen(szText) : 0);
}

// Unlike the short form, this one returns without a console line when no packet is open.
void DGManager::SendPacket(void* lpSocket, bool fFlag, const char* szUIN, unsigned int dwMesId,
                           const char* lpText, std::size_t nTextLength) {
    if (!lpBuild) return;
    if (!fBuildSpoilt)
        AddPacket(lpSocket, lpBuild.get(), fFlag, szUIN, dwMesId, lpText, nTextLength);
    ReleaseBuilder();
}
