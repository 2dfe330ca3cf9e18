// The server-side list on arbitrary bytes: list replies through the real dispatcher (into an
// empty list or one that already holds the reply of a normal sign-on), items straight into
// RemoteList::CreateItem, and then new users added to whatever tree the bytes made.
#include <cstdint>
#include <string>
#include <vector>

#include "bot/BotLock.h"
#include "bot/Contacts.h"
#include "fuzz/FuzzWorld.h"
#include "oscar/DGManager.h"
#include "oscar/Flap.h"
#include "oscar/Ssi.h"
#include "settings/Settings.h"

namespace {

// Senders that are not in the roster yet, so that adding them walks the tree.
const char* const kNewUsers[] = {"200001", "200002", "100005"};

void PutWord(std::vector<unsigned char>& v, uint16_t w) {
    v.push_back(static_cast<unsigned char>(w >> 8));
    v.push_back(static_cast<unsigned char>(w & 0xFF));
}

void PutItem(std::vector<unsigned char>& v, const std::string& strName, uint16_t wGroup,
             uint16_t wItem, uint16_t wType, const std::string& strNick) {
    PutWord(v, static_cast<uint16_t>(strName.size()));
    v.insert(v.end(), strName.begin(), strName.end());
    PutWord(v, wGroup);
    PutWord(v, wItem);
    PutWord(v, wType);
    if (strNick.empty()) {
        PutWord(v, 0);
        return;
    }
    PutWord(v, static_cast<uint16_t>(strNick.size() + 4));
    PutWord(v, 0x0131);
    PutWord(v, static_cast<uint16_t>(strNick.size()));
    v.insert(v.end(), strNick.begin(), strNick.end());
}

std::vector<unsigned char> SnacHeader(uint16_t wSubtype, uint32_t dwRequestId) {
    std::vector<unsigned char> v;
    PutWord(v, kFamilySsi);
    PutWord(v, wSubtype);
    PutWord(v, 0);
    PutWord(v, static_cast<uint16_t>(dwRequestId >> 16));
    PutWord(v, static_cast<uint16_t>(dwRequestId & 0xFFFF));
    return v;
}

void Dispatch(std::vector<unsigned char>& vSnac) {
    lpdgManager->HandleSNAC(vSnac.data(), static_cast<unsigned short>(vSnac.size()),
                            fuzz::Socket());
}

// The reply a normal sign-on brings: the master group, the bot's folder with a member.
void NormalList() {
    std::vector<unsigned char> v = SnacHeader(kSsiSubList, 0);
    v.push_back(0);
    PutWord(v, 3);
    PutItem(v, "", 0, 0, kItemGroup, "");
    PutItem(v, strFolderName.c_str(), 7, 0, kItemGroup, "");
    PutItem(v, "100001", 7, 201, kItemContact, "Ann");
    PutWord(v, 0);
    PutWord(v, 0);
    Dispatch(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* lpData, size_t nSize) {
    fuzz::SetUpWorld(true);
    if (nSize < 1 || nSize > 0x8000) {
        return 0;
    }
    // The first byte: the way in (bits 0-1), a list already there (bit 2), nick mirroring
    // (bit 3), the set-up state (bit 4), adding new users afterwards (bit 5).
    uint8_t bControl = lpData[0];
    fUpdate = (bControl & 0x08) != 0;
    fAutoAdd = true;
    if (bControl & 0x04) {
        NormalList();
    }
    fWellCome = (bControl & 0x10) != 0;
    const uint8_t* lpRest = lpData + 1;
    size_t nRest = nSize - 1;
    switch (bControl & 3) {
    case 0: {
        // A list reply's body: version, count, items, time stamp.
        std::vector<unsigned char> vSnac = SnacHeader(kSsiSubList, 0);
        vSnac.insert(vSnac.end(), lpRest, lpRest + nRest);
        Dispatch(vSnac);
        break;
    }
    case 1: {
        // Items one after another, each preceded by its length byte.
        BotLockGuard guard(hBotLock);
        size_t nAt = 0;
        while (nAt < nRest && lprlRemoteList) {
            size_t nItem = lpRest[nAt++];
            if (nItem > nRest - nAt) {
                nItem = nRest - nAt;
            }
            lprlRemoteList->CreateItem(lpRest + nAt, nItem);
            nAt += nItem;
        }
        if (lprlRemoteList) {
            lprlRemoteList->FindParent();
            lprlRemoteList->GetChildren(lprlRemoteList->Root());
        }
        break;
    }
    default: {
        // Another family-0x0013 SNAC: subtype and request id from the next bytes.
        if (nRest < 3) {
            break;
        }
        uint16_t wSubtype = lpRest[0] & 0x1F;
        uint32_t dwRequestId = static_cast<uint32_t>(lpRest[1]) << 8 | lpRest[2];
        std::vector<unsigned char> vSnac = SnacHeader(wSubtype, dwRequestId);
        vSnac.insert(vSnac.end(), lpRest + 3, lpRest + nRest);
        Dispatch(vSnac);
        break;
    }
    }
    if (bControl & 0x20) {
        for (const char* szUIN : kNewUsers) {
            std::string strUIN = szUIN;
            AddIncomingContact(&strUIN[0], fuzz::Socket());
        }
    }
    fuzz::ResetWorld();
    return 0;
}
