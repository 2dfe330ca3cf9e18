// Service, presence and error SNACs: the dispatcher DGManager::HandleSNAC with the generic
// service family 0x0001, location 0x0002 and buddy 0x0003, the SNAC error texts, and the end
// of the session set-up that the first server-side list of a connection triggers.
#pragma once

#include <cstddef>
#include <cstdint>

class TCustomWinSocket;

constexpr uint16_t kFamilyService = 0x0001;
constexpr uint16_t kFamilyLocation = 0x0002;
constexpr uint16_t kFamilyBuddy = 0x0003;
constexpr uint16_t kFamilyMessages = 0x0004;
constexpr uint16_t kFamilyBos = 0x0009;
constexpr uint16_t kFamilyLookup = 0x0015;
constexpr uint16_t kFamilyList = 0x0013;
constexpr uint16_t kFamilyLogin = 0x0017;

enum : uint16_t {
    kServiceError = 0x0001,
    kServiceClientReady = 0x0002,
    kServiceServerReady = 0x0003,
    kServiceRateRequest = 0x0006,
    kServiceRateInfo = 0x0007,
    kServiceRateChange = 0x000A,
    kServicePause = 0x000B,
    kServiceVersions = 0x0017,
    kServiceVersionsAck = 0x0018,
    kServiceSetStatus = 0x001E,
};
enum : uint16_t {
    kLocationRightsRequest = 0x0002,
    kLocationRights = 0x0003,
};
enum : uint16_t {
    kBuddyOnline = 0x000B,
    kBuddyOffline = 0x000C,
};

// The status set at the end of the set-up: flags 0x1000, status 0x0020 (free for chat).
constexpr uint32_t kSetupStatus = 0x10000020;
// Bytes of one rate class record (0x0001/0x0007 and 0x0001/0x000A).
constexpr uint16_t kRateRecordSize = 35;

// The text of a SNAC error code; null for 0 and codes above 0x18.
const char* SnacErrorText(uint16_t wCode);

// The family-version words the client answers for one family the server offers, and how
// many (0 for a family it does not use).
const uint16_t* FamilyVersionWords(uint16_t wFamily, std::size_t* lpCount);

// Ends the set-up of the connection while fWellCome is set (the first server-side list of
// the connection): "Welcome!!!", the worker intervals and stall limits, the chat open,
// keep-alive armed, then list activation, status and client ready. True when it acted.
bool FinishSetup(TCustomWinSocket* lpSocket);
