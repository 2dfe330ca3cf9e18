// The server-side list's traffic: the list reply read into lprlRemoteList and mirrored into
// the roster, the requests that put new users into the folder, authorisation replies, and the
// console lines of the server's acknowledgements. Every list operation holds the bot lock.
#include <cstdio>
#include <string>
#include <unordered_map>

#include "oscar/DGManager.h"
#include "oscar/EngineHooks.h"
#include "oscar/Incoming.h"
#include "oscar/RosterResults.h"
#include "oscar/Service.h"
#include "oscar/Ssi.h"
#include "runtime/ByteReader.h"
#include "settings/Console.h"
#include "settings/Settings.h"

namespace {

// The nick-suffix search and the "NoName" search end here without further notice.
constexpr int kLastNickSuffix = 4999;
constexpr int kLastNoName = 5000;
constexpr std::size_t kMaxUinLength = 9;

struct ResultLine {
    uint16_t wCode;
    const char* szLine;
};
constexpr ResultLine kResultLines[] = {
    {0x0000, "Contact is added"},
    {0x0002, "Error: Item you want to modify not found in list"},
    {0x0003, "Error: Item you want to add allready exists"},
    {0x000A, "Error: Error adding item (invalid id, allready in list, invalid data)"},
    {0x000C, "Error: Can't add item. Limit for this type of items exceeded"},
    {0x000D, "Error: Trying to add ICQ contact to an AIM list"},
    {0x000E, "Error: Can't add this contact because it requires authorization"},
};

bool IsMemberType(uint16_t wType) {
    return wType == kItemContact || wType == kItemPermit || wType == kItemDeny;
}

// A UIN the roster can hold: 1 to 9 decimal digits.
bool IsRosterUIN(const std::string& strUIN) {
    if (strUIN.empty() || strUIN.size() > kMaxUinLength) return false;
    for (char c : strUIN) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int AddToRoster(const std::string& strUIN, const std::string& strName) {
    return CallHook<&EngineHooks::AddContact>(strUIN.c_str(), strName.c_str());
}

int RenameInRoster(const std::string& strUIN, const std::string& strName) {
    return CallHook<&EngineHooks::RenameContact>(strUIN.c_str(), strName.c_str());
}

// A result that no other name can change: the UIN itself is refused.
bool IsUinRefusal(int nResult) {
    return nResult != kAddDone && nResult != kAddNameTaken && nResult != kAddUINTaken;
}

// Where the two name searches below may start while a list part is read. The whole reading
// holds the bot lock, so nothing else takes a contact off the roster meanwhile; a name below a
// hint was found taken by another UIN, and stays so until a rename frees a name (then every
// hint is dropped). A hint serves only a UIN the roster does not hold: for one it holds, a
// name of its own below the hint would end the search, so that search starts at the
// beginning. With hints a list of many equal nicks, or of many contacts without one, is read
// in linear time; the names come out as a search from the beginning gives them.
struct SuffixHints {
    bool fActive = false;
    std::unordered_map<std::string, int> mNick;  // nick -> first suffix worth trying
    int nNoName = 1;

    void Drop() {
        mNick.clear();
        nNoName = 1;
    }
};
SuffixHints shHints;

int RenameFreeingAName(const std::string& strUIN, const std::string& strName) {
    int nResult = RenameInRoster(strUIN, strName);
    if (nResult == kRenameDone) shHints.Drop();
    return nResult;
}

// Mirrors a contact's nick into the roster, resolving clashes with fRenameContacts.
void MirrorNick(const std::string& strUIN, const std::string& strNick) {
    int nResult = AddToRoster(strUIN, strNick);
    if (!fRenameContacts) return;
    if (nResult == kAddUINTaken) {
        RenameFreeingAName(strUIN, strNick);
    } else if (nResult == kAddNameTaken) {
        bool fHint = shHints.fActive && !CallHook<&EngineHooks::IsContact>(strUIN.c_str());
        int kFrom = 2;
        if (fHint) {
            auto it = shHints.mNick.find(strNick);
            if (it != shHints.mNick.end()) kFrom = it->second;
        }
        int k = kFrom;
        for (; k <= kLastNickSuffix; ++k) {
            std::string strName = strNick + std::to_string(k);
            int nTry = AddToRoster(strUIN, strName);
            if (nTry == kAddDone) {
                ++k;
                break;
            }
            if (nTry == kAddUINTaken && RenameFreeingAName(strUIN, strName) == kRenameDone) return;
            if (IsUinRefusal(nTry)) break;
        }
        if (fHint) shHints.mNick[strNick] = k;
    }
}

// A contact without a nick gets the first free "NoName<k>".
void MirrorNoName(const std::string& strUIN) {
    if (CallHook<&EngineHooks::IsContact>(strUIN.c_str())) return;
    int k = shHints.fActive ? shHints.nNoName : 1;
    for (; k <= kLastNoName; ++k) {
        int nResult = AddToRoster(strUIN, "NoName" + std::to_string(k));
        if (nResult != kAddNameTaken) {
            // taken now, or refused whatever the name
            if (nResult == kAddDone) ++k;
            break;
        }
    }
    if (shHints.fActive) shHints.nNoName = k;
}

TCustomWinSocket* Connection(TCustomWinSocket* lpSocket) {
    if (lpSocket) return lpSocket;
    return CallHook<&EngineHooks::MainConnection>();
}

// One list item of the add and update requests (name, ids, type), its data length last.
void AddItemHead(const std::string& strName, uint16_t wGroupId, uint16_t wItemId, uint16_t wType,
                 uint16_t wDataLength) {
    lpdgManager->AddWORD(static_cast<unsigned short>(strName.size()));
    lpdgManager->AddSTR(static_cast<unsigned short>(strName.size()), strName.data());
    lpdgManager->AddWORD(wGroupId);
    lpdgManager->AddWORD(wItemId);
    lpdgManager->AddWORD(wType);
    lpdgManager->AddWORD(wDataLength);
}

bool StartSsiPacket(uint16_t wSubtype, unsigned int dwRequestId) {
    if (!lpdgManager->CreatePacket(kFlapChannelSnac)) return false;
    lpdgManager->AddSNAC(kFamilySsi, wSubtype, dwRequestId);
    return true;
}

void SendListEdits(const std::string& strUIN, bool fNewGroup, uint16_t wGroupId, bool fNewContact,
                   uint16_t wItemId, TCustomWinSocket* lpSocket) {
    std::string strFolder = strFolderName.c_str();
    std::string strNick = "USER" + std::to_string(wItemId);
    bool fEditOpen = StartSsiPacket(kSsiSubEditStart, kReqEditStart);
    if (fEditOpen) lpdgManager->SendPacket(lpSocket, false);

    if (fEditOpen && fNewGroup && StartSsiPacket(kSsiSubAdd, kReqAddFolder)) {
        AddItemHead(strFolder, wGroupId, 0, kItemGroup, 0);
        lpdgManager->SendPacket(lpSocket, false);
    }
    if (!fNewContact) {
        if (fEditOpen && StartSsiPacket(kSsiSubEditEnd, kReqEditEnd))
            lpdgManager->SendPacket(lpSocket, false);
        return;
    }
    if (fEditOpen && StartSsiPacket(kSsiSubAdd, wItemId)) {
        AddItemHead(strUIN, wGroupId, wItemId, kItemContact,
                    static_cast<uint16_t>(strNick.size() + 4));
        lpdgManager->AddTLVSTR(kTlvItemNick, static_cast<unsigned short>(strNick.size()),
                               strNick.data());
        lpdgManager->SendPacket(lpSocket, false);
    }
    AddToRoster(strUIN, strNick);
    std::vector<uint16_t> vMembers = lprlRemoteList->GetChildren(wGroupId);
    if (fEditOpen && !vMembers.empty() && StartSsiPacket(kSsiSubUpdate, kReqUpdateFolder)) {
        uint16_t wBytes = static_cast<uint16_t>(2 * vMembers.size());
        AddItemHead(strFolder, wGroupId, 0, kItemGroup, static_cast<uint16_t>(wBytes + 4));
        lpdgManager->AddWORD(kTlvGroupMembers);
        lpdgManager->AddWORD(wBytes);
        for (uint16_t wId : vMembers) lpdgManager->AddWORD(wId);
        lpdgManager->SendPacket(lpSocket, false);
    }
    if (fEditOpen && StartSsiPacket(kSsiSubEditEnd, kReqEditEnd))
        lpdgManager->SendPacket(lpSocket, false);
}

// A long list comes in parts, each flagged that more follow but the last; the roster file is
// written once, after the last part, so that reading the list costs time linear in its length
// and the roster's however many parts it takes.
void HandleListReply(const unsigned char* lpData, std::size_t nLength, bool fLastPart,
                     TCustomWinSocket* lpSocket) {
    ByteReader rd(lpData, nLength);
    unsigned char bVersion;
    unsigned short wCount;
    if (rd.ReadBYTE(&bVersion) && rd.ReadWORD(&wCount)) {
        BotHold hold;
        if (lprlRemoteList && CurrentEngineHooks().AddContact != nullptr)
            AddContactsFromServer(rd.Here(), rd.Remaining(), wCount, fLastPart);
    }
    if (fWellCome) FinishSetup(lpSocket);
}

void ShowResult(const unsigned char* lpData, std::size_t nLength, unsigned int dwRequestId) {
    ByteReader rd(lpData, nLength);
    unsigned short wCode;
    if (!rd.ReadWORD(&wCode)) return;
    if (dwRequestId == kReqUpdateFolder) return;
    std::string strHead;
    if (dwRequestId == kReqAddFolder) {
        strHead = std::string("Folder adding result ") + strFolderName.c_str() + ":";
    } else {
        // An id that matches no item (a list made anew since the request) gives empty names.
        std::string strName, strNick;
        {
            BotHold hold;
            ItemData* lpItem = lprlRemoteList ? lprlRemoteList->FindItem(dwRequestId & 0xFFFF)
                                              : nullptr;
            if (lpItem) {
                strName = lpItem->strName;
                strNick = lpItem->strNick;
            }
        }
        strHead = "Contact adding result " + strName + " (" + strNick + "):";
    }
    OutToConsole(strHead.c_str(), fSysHist);
    if (const char* szLine = SsiResultText(wCode)) OutToConsole(szLine, fSysHist);
}

void HandleAuthRequest(const unsigned char* lpData, std::size_t nLength,
                       TCustomWinSocket* lpSocket) {
    ByteReader rd(lpData, nLength);
    unsigned char bNameLength;
    const unsigned char* lpName;
    if (!rd.ReadBYTE(&bNameLength) || !rd.ReadBytes(bNameLength, &lpName) || !fAskAuth) return;
    std::string strName(reinterpret_cast<const char*>(lpName), bNameLength);
    if (SendAuthReply(strName.c_str(), kReqAuthAuto, lpSocket))
        OutToConsole("Authorization is done", fSysHist);
}

}  // namespace

const char* SsiResultText(uint16_t wCode) {
    for (const ResultLine& row : kResultLines) {
        if (row.wCode == wCode) return row.szLine;
    }
    return nullptr;
}

bool RemoteList::CreateItem(const unsigned char* lpItem, std::size_t nItemLength) {
    ByteReader rd(lpItem, nItemLength);
    unsigned short wNameLength, wGroupId, wItemId, wType, wDataLength;
    const unsigned char* lpName;
    const unsigned char* lpExtra;
    if (!rd.ReadWORD(&wNameLength) || !rd.ReadBytes(wNameLength, &lpName) ||
        !rd.ReadWORD(&wGroupId) || !rd.ReadWORD(&wItemId) || !rd.ReadWORD(&wType) ||
        !rd.ReadWORD(&wDataLength) || !rd.ReadBytes(wDataLength, &lpExtra))
        return false;

    auto* lpNew = new ItemData;
    lpNew->strName = UniDecode(
        std::string_view(reinterpret_cast<const char*>(lpName), wNameLength));
    lpNew->wNameLength = static_cast<uint16_t>(lpNew->strName.size());
    lpNew->wGroupId = wGroupId;
    lpNew->wItemId = wItemId;
    lpNew->wType = wType;

    if (wDataLength > 0 && IsMemberType(wType)) {
        ByteReader rdExtra(lpExtra, wDataLength);
        unsigned short wTlvType, wTlvLength;
        const unsigned char* lpValue;
        while (rdExtra.Remaining() > 3 && rdExtra.ReadTLV(&wTlvType, &wTlvLength, &lpValue)) {
            if (wTlvType != kTlvItemNick || wTlvLength == 0) continue;
            std::string strNick = UniDecode(
                std::string_view(reinterpret_cast<const char*>(lpValue), wTlvLength));
            if (strNick.empty()) continue;
            lpNew->strNick = strNick;
            if (fUpdate) MirrorNick(lpNew->strName, strNick);
        }
        if (lpNew->strNick.empty() && fUpdate) MirrorNoName(lpNew->strName);
    }
    AddItem(lpNew);
    return true;
}

bool RemoteList::AddNewContact(uint16_t wGroupId, std::string_view uin, std::string_view nickBase,
                               uint16_t& wItemId) {
    if (ItemData* lpFound = FindContact(uin)) {
        wItemId = lpFound->wItemId;
        return false;
    }
    std::string strNick;
    for (unsigned k = 0; k < 0x10000; ++k) {
        wItemId = GenerateID();
        strNick = std::string(nickBase) + std::to_string(wItemId);
        if (!CallHook<&EngineHooks::IsContactName>(strNick.c_str())) break;
    }
    auto* lpContact = new ItemData;
    lpContact->wGroupId = wGroupId;
    lpContact->wItemId = wItemId;
    lpContact->wType = kItemContact;
    lpContact->strName.assign(uin);
    lpContact->wNameLength = static_cast<uint16_t>(lpContact->strName.size());
    lpContact->strNick = strNick;
    AddItem(lpContact);
    return true;
}

namespace {

// Parts of a list in parts are in the roster but not yet in its file (the last part saves).
// Guarded by the bot lock.
bool fListPartUnsaved = false;

// The list ends (a loss, a stop, the next connect attempt) before its last part came: what
// its parts brought is saved all the same (with the bot lock held).
void SaveUnsavedListPart() {
    if (!fListPartUnsaved) return;
    fListPartUnsaved = false;
    CallHook<&EngineHooks::SaveRoster>();
}

}  // namespace

std::size_t AddContactsFromServer(const unsigned char* lpItems, std::size_t nBytes, uint16_t wCount,
                                  bool fSave) {
    BotHold hold;
    shHints.Drop();
    shHints.fActive = true;
    ByteReader rd(lpItems, nBytes);
    std::size_t nRead = 0;
    for (; nRead < wCount && lprlRemoteList; ++nRead) {
        // Measure the item first: name length, name, three ids, data length, data.
        ByteReader rdItem(rd.Here(), rd.Remaining());
        unsigned short wNameLength, wDataLength;
        if (!rdItem.ReadWORD(&wNameLength) || !rdItem.Skip(wNameLength + 6u) ||
            !rdItem.ReadWORD(&wDataLength) || !rdItem.Skip(wDataLength))
            break;
        std::size_t nItem = kItemFixedSize + wNameLength + wDataLength;
        lprlRemoteList->CreateItem(rd.Here(), nItem);
        rd.Skip(nItem);
    }
    shHints.fActive = false;
    shHints.Drop();
    if (fSave) {
        fListPartUnsaved = false;
        CallHook<&EngineHooks::SaveRoster>();
    } else if (nRead > 0) {
        fListPartUnsaved = true;
    }
    return nRead;
}

void HandleListSNAC(unsigned char* lpSnac, unsigned short wLength, TCustomWinSocket* lpSocket) {
    SnacHead head;
    if (!lpSnac || !GetSnacHead(lpSnac, wLength, &head)) return;
    const unsigned char* lpData = lpSnac + kSnacHeaderSize;
    std::size_t nData = wLength - kSnacHeaderSize;
    switch (head.wSubtype) {
    case kSsiSubError: {
        OutToConsole("Error: server list", fSysHist);
        ByteReader rd(lpData, nData);
        unsigned short wCode;
        if (rd.ReadWORD(&wCode)) lpdgManager->GlobalError(wCode);
        break;
    }
    case kSsiSubList:
        HandleListReply(lpData, nData, (head.wFlags & kSnacFlagMoreFollow) == 0, lpSocket);
        break;
    case kSsiSubAck: ShowResult(lpData, nData, head.dwRequestId); break;
    case kSsiSubAuthRequest: HandleAuthRequest(lpData, nData, lpSocket); break;
    default: break;
    }
}

void NewRemoteList() {
    BotHold hold;
    SaveUnsavedListPart();
    delete lprlRemoteList;
    lprlRemoteList = new RemoteList;
}

void FreeRemoteList() {
    BotHold hold;
    SaveUnsavedListPart();
    delete lprlRemoteList;
    lprlRemoteList = nullptr;
}

void AddIncomingContact(char* szUIN, TCustomWinSocket* lpSocket) {
    if (!lpSocket || !szUIN || !fAutoAdd) return;
    std::string strUIN = szUIN;
    if (!IsRosterUIN(strUIN)) return;
    BotHold hold;
    // Until the server's list has arrived its folder cannot be found, and every new user
    // would add the folder again: such a user is added by a message after the set-up.
    if (!lprlRemoteList || !lprlRemoteList->Root() ||
        CallHook<&EngineHooks::IsContact>(strUIN.c_str()))
        return;
    uint16_t wGroupId = 0, wItemId = 0;
    bool fNewGroup = lprlRemoteList->AddNewGroup(strFolderName.c_str(), wGroupId);
    bool fNewContact = lprlRemoteList->AddNewContact(wGroupId, strUIN, "USER", wItemId);
    if (fNewGroup || fNewContact)
        SendListEdits(strUIN, fNewGroup, wGroupId, fNewContact, wItemId, lpSocket);
}

bool SendAuthReply(const char* szUIN, unsigned int dwRequestId, TCustomWinSocket* lpSocket) {
    if (!szUIN || !IsValidScreenName(szUIN)) return false;
    std::string strUIN = szUIN;
    if (!StartSsiPacket(kSsiSubAuthReply, dwRequestId)) return false;
    lpdgManager->AddBYTE(static_cast<unsigned char>(strUIN.size()));
    lpdgManager->AddSTR(static_cast<unsigned short>(strUIN.size()), strUIN.data());
    lpdgManager->AddBYTE(0x01);    // granted
    lpdgManager->AddWORD(0x0000);  // no reason
    lpdgManager->SendPacket(Connection(lpSocket), false);
    return true;
}

void AuthContact(String strUIN, TCustomWinSocket* lpSocket) {
    SendAuthReply(strUIN.c_str(), kReqAuthContact, lpSocket);
}

void AuthContact(String strUIN, void* lpSocket) {
    AuthContact(strUIN, static_cast<TCustomWinSocket*>(lpSocket));
}
