// The server-side contact list (SNAC family 0x0013): the in-memory copy of the list as a tree
// of groups and items (lprlRemoteList), its mirror into the roster, the adding of new users to
// the list, authorisation replies and the console lines of the server's acknowledgements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/String.h"

class TCustomWinSocket;

// ---- Entry points --------------------------------------------------------------------------
// The family-0x0013 branch of DGManager::HandleSNAC: the whole SNAC, header included.
// Subtypes 0x0001 (error), 0x0006 (the list), 0x000E (acknowledgement) and 0x0019
// (authorisation request) are handled; others are ignored. The list reply reads the items,
// mirrors them into the roster, saves the roster file and, while fWellCome is set, finishes
// the set-up of the connection (FinishSetup, oscar/Service.h).
void HandleListSNAC(unsigned char* lpSnac, unsigned short wLength, TCustomWinSocket* lpSocket);

// The life of the list (the connection's): a new, empty list at every connect attempt, and
// none after a stop or a failure. Both take the list's lock, so they never overlap a packet
// thread or a console command that uses the list. A list in parts whose last part has not
// come when its list ends is saved to the roster file by either.
void NewRemoteList();
void FreeRemoteList();

// Puts a user who is not in the roster into the folder strFolderName of the server-side list
// and into the roster (with fAutoAdd on, once the server's list of the connection has
// arrived). Called by the interpreter for every sender that is not banned, and when a user
// grants the bot authorisation.
void AddIncomingContact(char* szUIN, TCustomWinSocket* lpSocket);
// Grants the user authorisation (request id 0x0064).
void AuthContact(String strUIN, TCustomWinSocket* lpSocket);
void AuthContact(String strUIN, void* lpSocket);
// Queues the authorisation reply 0x0013/0x001A granting szUIN, with the given request id
// (0x0064 from AuthContact, 0x0017 when granted automatically). False when the name is no
// valid screen name or no packet could be started (nothing is queued then).
bool SendAuthReply(const char* szUIN, unsigned int dwRequestId, TCustomWinSocket* lpSocket);

// ---- Wire values ---------------------------------------------------------------------------
constexpr uint16_t kFamilySsi = 0x0013;
enum : uint16_t {
    kSsiSubError = 0x0001,
    kSsiSubRequest = 0x0004,
    kSsiSubList = 0x0006,
    kSsiSubActivate = 0x0007,
    kSsiSubAdd = 0x0008,
    kSsiSubUpdate = 0x0009,
    kSsiSubAck = 0x000E,
    kSsiSubEditStart = 0x0011,
    kSsiSubEditEnd = 0x0012,
    kSsiSubAuthRequest = 0x0019,
    kSsiSubAuthReply = 0x001A,
};
enum : uint16_t {
    kItemContact = 0x0000,
    kItemGroup = 0x0001,
    kItemPermit = 0x0002,
    kItemDeny = 0x0003,
};
// SNAC flag of a list reply that more parts of the list follow.
constexpr uint16_t kSnacFlagMoreFollow = 0x0001;
constexpr uint16_t kTlvItemNick = 0x0131;
constexpr uint16_t kTlvGroupMembers = 0x00C8;

// Request ids of the requests this client sends.
constexpr unsigned int kReqAddFolder = 0x0008;
constexpr unsigned int kReqUpdateFolder = 0x0009;
constexpr unsigned int kReqEditStart = 0x000B;
constexpr unsigned int kReqEditEnd = 0x000C;
constexpr unsigned int kReqAuthAuto = 0x0017;
constexpr unsigned int kReqAuthContact = 0x0064;

// Fixed size of a list item before its name and before its additional data.
constexpr std::size_t kItemFixedSize = 10;

// ---- The in-memory list --------------------------------------------------------------------
struct ItemData {
    uint16_t wGroupId = 0;
    uint16_t wItemId = 0;
    uint16_t wType = 0;
    uint16_t wNameLength = 0;
    std::string strName;  // CP1251, decoded
    std::string strNick;  // CP1251, decoded value of TLV 0x0131; empty when none
    ItemData* lpNext = nullptr;
    ItemData* lpPrev = nullptr;
    ItemData* lpFirstChild = nullptr;
    ItemData* lpLastChild = nullptr;  // so that appending a child takes constant time

    ItemData() = default;
    ~ItemData();  // frees the children
    ItemData(const ItemData&) = delete;
    ItemData& operator=(const ItemData&) = delete;

    bool IsGroup() const { return wType == kItemGroup; }
    bool IsMaster() const { return wType == kItemGroup && wGroupId == 0 && wItemId == 0; }
    // Appends a child at the end of the children.
    void AddChild(ItemData* lpChild);
};

// The list has no lock of its own: every use holds the bot lock (bot/BotLock.h), which the
// interpreter, the console commands and the packet thread's list handling all take.
class RemoteList {
public:
    RemoteList();
    ~RemoteList();
    RemoteList(const RemoteList&) = delete;
    RemoteList& operator=(const RemoteList&) = delete;

    // Builds one item from the nItemLength bytes at lpItem (its name, ids, type, additional
    // data), mirrors it into the roster and adds it to the list. False when the bytes do not
    // hold a whole item (nothing is added).
    bool CreateItem(const unsigned char* lpItem, std::size_t nItemLength);

    bool AddItem(ItemData* lpItem);
    void AddHomeLess(ItemData* lpItem);
    // Moves every homeless item whose parent is now in the tree; true when one moved.
    bool FindParent();
    bool MoveItem(ItemData* lpItem);

    ItemData* FindItem(uint16_t wItemId) const;
    ItemData* FindContact(std::string_view name) const;
    ItemData* FindGroup(uint16_t wGroupId) const;
    ItemData* FindGroup(std::string_view name) const;

    // The ids below an item: for the root the group ids of its groups; for another group
    // the item ids of its contacts, permit and deny entries, in child order. Empty for an
    // item that is no group, a group without children or an unknown group id.
    std::vector<uint16_t> GetChildren(const ItemData* lpItem) const;
    std::vector<uint16_t> GetChildren(uint16_t wGroupId) const;

    uint16_t GenerateID();
    bool AddNewGroup(std::string_view name, uint16_t& wGroupId);
    bool AddNewContact(uint16_t wGroupId, std::string_view uin, std::string_view nickBase,
                       uint16_t& wItemId);

    ItemData* Root() const { return lpRoot; }
    ItemData* Homeless() const { return lpHomeless; }

private:
    ItemData* lpRoot = nullptr;
    ItemData* lpHomeless = nullptr;
    ItemData* lpHomelessTail = nullptr;
    uint16_t wIdCounter = 100;
    // Homeless items can only find a parent when the tree gains the root or a group: the
    // count of such changes, and its value when every homeless item was last examined and
    // none could move. While the two agree, a new homeless item is the only one to examine,
    // so reading a long list stays linear whatever order its items come in.
    unsigned nTreeChanges = 0;
    unsigned nExaminedAt = 0;

    void UnlinkHomeless(ItemData* lpItem);
};

extern RemoteList* lprlRemoteList;

// Reads wCount items from [lpItems, lpItems + nBytes) into the list, mirroring them into the
// roster, then saves the roster file unless fSave is false (a part of the list that more
// parts follow). An item that would reach past the end ends the reading; the items read so
// far stay. Returns the number of items read.
std::size_t AddContactsFromServer(const unsigned char* lpItems, std::size_t nBytes, uint16_t wCount,
                                  bool fSave = true);

// The console line of an acknowledgement's result code; null for codes without a line.
const char* SsiResultText(uint16_t wCode);
