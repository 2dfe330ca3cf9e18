// The roster: the bot's known ICQ contacts, each a UIN with a nickname unique in the roster
// and the contact's standing in the chat, and the contacts file AccList.ini that keeps the
// UINs and nicknames across restarts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "oscar/RosterResults.h"
#include "runtime/FlatIndex.h"
#include "runtime/String.h"
#include "settings/Settings.h"

class TMemIniFile;

// The flags GetContact hands out for one entry.
struct ContactParams {
    bool fChat = false;
    bool fAdmin = false;
    bool fModer = false;
    bool fBan = false;
    bool fOnLine = false;
};

// One roster entry. Copies handed out by the roster (FindContact..., Snapshot, cursors)
// carry null links.
struct ContactData {
    String strUIN;   // 1 to 9 decimal digits
    String strName;  // never empty; unique in the roster
    bool fChat = false;
    bool fAdmin = false;
    bool fModer = false;
    bool fBan = false;
    bool fOnLine = false;
    uint16_t nLoginCounter = 0;  // failed password logins since the last reset
    ContactData* lpPrev = nullptr;
    ContactData* lpNext = nullptr;

    ContactParams Params() const { return {fChat, fAdmin, fModer, fBan, fOnLine}; }
};

// Why a member left the chat (the scripts' OnICQLeave gets the number).
enum LeaveReason : int {
    kLeaveLeft = 0,     // /out
    kLeaveKicked = 1,   // /kick, /sub, or the contact was taken off the roster
    kLeaveBanned = 2,   // /ban, the ban list, or too many wrong passwords
    kLeaveOffline = 3,  // the member went off-line or could no longer be reached
};

// One change of chat membership, in the order the roster saw it.
struct ChatChange {
    bool fJoin = false;
    int nReason = kLeaveLeft;  // leaves only
    String strUIN;
    String strName;
};

// One chat member as the scripts see it.
struct ChatMember {
    String strUIN;
    String strName;
};

// The longest nickname the contacts file can hold on one line.
constexpr std::size_t kMaxNicknameLength = 960;

// True when AccList.ini can hold the nickname and give back the same bytes: not empty, no
// byte below 0x20, not both kinds of quote, at most kMaxNicknameLength bytes.
bool IsStorableNickname(const String& strName);

// A private walk over the roster: ResetSearch takes a copy of the entries in roster order,
// GetContact hands them out one by one. Each thread walks with its own cursor, so no walk
// ever sees another's position.
class ContactCursor {
public:
    std::size_t Remaining() const { return vEntries.size() - nPos; }

private:
    friend class ContactsList;
    std::vector<ContactData> vEntries;
    std::size_t nPos = 0;
};

// Thread safety: every operation takes the roster's own lock, mtxRoster, for its whole
// run and copies results out, so the packet thread, the console thread and the host's main
// thread may call any of them at once. mtxRoster is last in the lock order
// (docs/architecture.md): while holding it the roster takes no other lock and calls out to
// nothing (no console output, no sending), so any thread may call the roster whatever
// locks it holds.
class ContactsList {
public:
    // Empty roster with the default login limit, then UpdateListFromIni.
    ContactsList();
    // Empty roster; loads AccList.ini only when fLoadFile.
    explicit ContactsList(bool fLoadFile);
    ~ContactsList();
    ContactsList(const ContactsList&) = delete;
    ContactsList& operator=(const ContactsList&) = delete;

    int AddContact(const String& strUIN, const String& strName);
    int RenameContact(const String& strUIN, const String& strName);
    void DelContactByUIN(const String& strUIN);
    void DelContactByName(const String& strName);

    // Copies the entry out when lpOut is given; false for an absent key.
    bool FindContactByUIN(const String& strUIN, ContactData* lpOut = nullptr) const;
    bool FindContactByName(const String& strName, ContactData* lpOut = nullptr) const;
    bool IsContactInListByUIN(const String& strUIN) const;
    bool IsContactInListByName(const String& strName) const;

    // Absent: false. Banned: leaves the chat, false. Otherwise sets fChat, true. A member
    // who leaves is recorded with nReason.
    bool SetChatByUIN(const String& strUIN, bool fValue, int nReason = kLeaveLeft);
    bool SetChatByName(const String& strName, bool fValue, int nReason = kLeaveLeft);
    // Setting one right clears the other and the login counter.
    void SetAdminByUIN(const String& strUIN, bool fValue);
    void SetAdminByName(const String& strName, bool fValue);
    void SetModerByUIN(const String& strUIN, bool fValue);
    void SetModerByName(const String& strName, bool fValue);
    // Clears both rights and the chat membership, then sets fBan; false for an absent key.
    bool SetBanByUIN(const String& strUIN, bool fValue);
    bool SetBanByName(const String& strName, bool fValue);
    void SetOnLineByUIN(const String& strUIN, bool fValue);
    void SetOnLineByName(const String& strName, bool fValue);
    // Everyone offline.
    void FreeLine();

    bool IsChatByUIN(const String& strUIN) const;
    bool IsAdminByUIN(const String& strUIN) const;
    bool IsModerByUIN(const String& strUIN) const;
    bool IsBanByUIN(const String& strUIN) const;
    bool IsOnLineByUIN(const String& strUIN) const;
    bool IsChatByName(const String& strName) const;
    bool IsAdminByName(const String& strName) const;
    bool IsModerByName(const String& strName) const;
    bool IsBanByName(const String& strName) const;
    bool IsOnLineByName(const String& strName) const;

    // The private walk (see ContactCursor).
    void ResetSearch(ContactCursor& cursor) const;
    // A walk over the entries with the flag set only (a broadcast copies the chat's members,
    // not a roster that a long ban list fills).
    void ResetSearchWhere(ContactCursor& cursor, bool ContactData::*pmFlag) const;
    bool GetContact(ContactCursor& cursor, String& strUIN, String& strName,
                    ContactParams& params) const;
    // A copy of every entry in roster order.
    std::vector<ContactData> Snapshot() const;

    // By copy: "" for an absent key.
    String GetContactName(const String& strUIN) const;
    String GetContactUIN(const String& strName) const;

    // Stable order by the first byte of the nickname as a signed value, A-Z folded to a-z:
    // CP1251 letters (0x80 and up) come before every ASCII character.
    void SortList();

    // Sets the limit and resets every counter.
    void SetLoginLimit(uint16_t nLimit);
    uint16_t GetLoginLimit() const;
    // Counts a failed login; true when the contact is banned now (counter reached the limit).
    bool IncLoginCounterByUIN(const String& strUIN);
    bool IncLoginCounterByName(const String& strName);
    void ResetLoginCounterByUIN(const String& strUIN);
    void ResetLoginCounterByName(const String& strName);
    uint16_t GetLoginCounterByUIN(const String& strUIN) const;

    // Entries with fChat (the bot's own account counts when it is a member).
    uint16_t GetUserCount() const;
    std::size_t GetContactCount() const;
    // How many entries have left the roster so far: a save that reads the same count before
    // its copy of the roster and after its write knows that every copied entry is still here.
    uint64_t GetRemovalCount() const;

    // Adds the contacts of AccList.ini that the roster lacks (under hSemIniFile): the
    // entries UIN0/Name0, UIN1/Name1, ... up to the first index without a UIN, whatever
    // "count" says.
    void UpdateListFromIni();
    // Writes every contact into AccList.ini in place by index, new ones after the last
    // entry, "count" the true number of entries, then adds the file's entries the roster
    // lacks, as UpdateListFromIni would from the file just written. The file is rewritten
    // through a temporary file and keeps mode 0600. False when the file could not be written.
    bool SaveListToIni(bool fQuiet);
    // Roster-changed notification after chat membership changes: hands the changes
    // recorded since the last call, and the members as they are now, to the scripts
    // (plugin/ChatView.h).
    void UpdateContacts();
    // Moves the membership changes recorded so far into vOut (oldest first) and, when the
    // members or their nicknames changed since the last call, fills vMembers with the chat
    // members in roster order, both in one critical section. False when nothing changed.
    bool TakeChatChanges(std::vector<ChatChange>& vOut, std::vector<ChatMember>& vMembers);

private:
    ContactData* Find(const String& strUIN) const;
    ContactData* FindName(const String& strName) const;
    // The entry whose text (strUIN or strName) is strKey.
    ContactData* FindIn(const FlatIndex& index, String ContactData::*pmKey,
                        const String& strKey) const;
    void IndexEntry(ContactData* lpEntry);
    int AddLocked(const String& strUIN, const String& strName);
    void Unlink(ContactData* lpEntry);
    void BanLocked(ContactData* lpEntry, bool fValue);
    bool IncLocked(ContactData* lpEntry);
    bool SetChatLocked(ContactData* lpEntry, bool fValue, int nReason);
    // Records a change of lpEntry's membership (fWas before, lpEntry->fChat now).
    void NoteChat(const ContactData* lpEntry, bool fWas, int nReason);

    ContactData* lpFirst = nullptr;
    ContactData* lpLast = nullptr;
    // Every entry by UIN and by nickname (ids are the entries' addresses): lookups stay
    // constant in time however many contacts the ban list brings, and touch few cache lines.
    FlatIndex mByUIN;
    FlatIndex mByName;
    uint16_t nLoginLimit = kDefaultLoginLimit;
    std::size_t nCount = 0;
    uint64_t nRemovals = 0;
    // Membership changes not yet taken, and whether the members changed since the last take.
    std::vector<ChatChange> vChatChanges;
    bool fMembersChanged = true;
    mutable std::recursive_mutex mtxRoster;  // guards every field above
};

// The writer of AccList.ini: the UIN and nickname being written, and the steps of a save.
// One static instance, used under hSemIniFile.
class NewContact {
public:
    String strUIN;
    String strName;

    // Writes every contact of the roster (lpclList when none is given) into AccList.ini.
    bool SaveListToIni(bool fQuiet);
    bool SaveListToIni(ContactsList& list, bool fQuiet);
    // Records strUIN/strName in the open store: in place at its index, or appended after
    // the last entry, with "count" the new number of entries. fReload runs UpdateListFromIni, which takes hSemIniFile: pass
    // it only when the caller does not hold that lock.
    bool AddContactsToIni(ContactsList& list, TMemIniFile& ini, bool fRefresh, bool fReload);
};
extern NewContact ncNewContact;

// The roster, created at start-up.
extern ContactsList* lpclList;

// The contacts file's own sections and keys (its name and [User]: settings/Settings.h).
constexpr const char* kIniAccounts = "Accounts";
constexpr const char* kIniCount = "count";

// The number of entries of the store's contacts section: UIN0, UIN1, ... up to the first
// index without a UIN key.
int ContactEntriesInFile(const TMemIniFile& ini);
