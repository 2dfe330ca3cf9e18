// The roster and its contacts file. Every operation runs under the roster's own lock and
// hands out copies; the file is read and rewritten under hSemIniFile.
#include "bot/Contacts.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>

#include "bot/BotHooks.h"
#include "runtime/AtomicFile.h"
#include "runtime/IniFile.h"
#include "runtime/IniValue.h"
#include "runtime/MyWinFuncs.h"
#include "runtime/Sinhro.h"
#include "settings/Console.h"
#include "settings/WorkDir.h"

// Keeps the contacts in a doubly linked list, which holds their order, with two hash indexes over
// the same nodes for lookup by UIN and by nickname. Public methods take the roster lock, find a
// node and often pass it to a private helper; the helpers and the Find functions expect the lock
// to be held already. Each change of a chat flag goes through NoteChat, which queues it for
// TakeChatChanges. Loading only adds contacts; saving merges a snapshot into the file and then
// takes in the file entries the roster lacked. Loading and saving take the file lock before the
// roster lock, and new code has to keep that order.
ContactsList* lpclList = nullptr;
NewContact ncNewContact;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr std::size_t kMaxUINLength = 9;
// Membership changes nobody takes (a roster without scripts behind it) stop piling up here;
// the hand-off queue to the scripts holds far fewer anyway.
constexpr std::size_t kMaxChatChanges = 4096;

// The links are cleared because a copy outlives the lock, and the nodes it would point to may be
// deleted by then.
ContactData CopyOut(const ContactData& entry) {
    ContactData copy = entry;
    copy.lpPrev = nullptr;
    copy.lpNext = nullptr;
    return copy;
}

// The sort key: the first byte as a signed value with A-Z folded to a-z.
int SortKey(const ContactData* lpEntry) {
    // Bytes from 0x80 up are negative here, so nicknames starting with a non-ASCII byte sort
    // before the ASCII ones. An empty name gives 0, the terminator.
    signed char cFirst = static_cast<signed char>(lpEntry->strName.c_str()[0]);
    if (cFirst >= 'A' && cFirst <= 'Z') {
        cFirst = static_cast<signed char>(cFirst - 'A' + 'a');
    }
    return cFirst;
}

// The entries' keys: "UIN" or "Name" and the index in decimal ("UIN0", "Name12").
constexpr const char* kKeyUIN = "UIN";
constexpr const char* kKeyName = "Name";

// Formatted by hand: a save and a load format a few keys for every contact.
String IndexedKey(const char* szPrefix, int nIndex) {
    // Room for any int: the longest prefix has 4 characters and the number at most 11. The end
    // passed to to_chars keeps one byte back for the terminator.
    char szKey[32];
    std::size_t nPrefix = std::strlen(szPrefix);
    std::memcpy(szKey, szPrefix, nPrefix);
    char* lpEnd = std::to_chars(szKey + nPrefix, szKey + sizeof szKey - 1, nIndex).ptr;
    *lpEnd = '\0';
    return String(szKey);
}

}  // namespace

// Counts the unbroken run of UIN keys from 0 and ignores the stored count. With UIN0, UIN1 and
// UIN3 present the result is 2, and UIN3 stays out of reach until something fills index 2.
int ContactEntriesInFile(const TMemIniFile& ini) {
    int nEntries = 0;
    while (nEntries < INT_MAX && ini.ValueExists(kIniAccounts, IndexedKey(kKeyUIN, nEntries))) {
        ++nEntries;
    }
    return nEntries;
}

// The shared gate for adding and renaming: whatever passes can be written to the contacts file. A
// name of exactly kMaxNicknameLength is still accepted.
bool IsStorableNickname(const String& strName) {
    return !strName.IsEmpty() && strName.Length() <= kMaxNicknameLength && IsIniStorable(strName);
}

ContactsList::ContactsList() : ContactsList(true) {}

// With false the roster starts empty and the file is not touched.
ContactsList::ContactsList(bool fLoadFile) {
    if (fLoadFile) {
        UpdateListFromIni();
    }
}

// The next pointer is read before the node is deleted. The indexes hold addresses of these nodes,
// so they are cleared along with the list.
ContactsList::~ContactsList() {
    Guard guard(mtxRoster);
    ContactData* lpEntry = lpFirst;
    while (lpEntry) {
        ContactData* lpNext = lpEntry->lpNext;
        delete lpEntry;
        lpEntry = lpNext;
    }
    lpFirst = lpLast = nullptr;
    mByUIN.Clear();
    mByName.Clear();
    nCount = 0;
}

namespace {

uint32_t TextHash(const String& strText) {
    return FlatIndex::Hash(std::string_view(strText.c_str(), strText.Length()));
}

// The indexes store the node's address as the id, so a node must stay at its address for as long
// as it is indexed.
FlatIndex::Id IdOf(const ContactData* lpEntry) { return reinterpret_cast<FlatIndex::Id>(lpEntry); }

}  // namespace

// One lookup serves both indexes; pmKey names the field the index was built on. The hash only
// narrows the candidates, and the comparison of length and bytes decides, so case matters. The
// result points to the live node and is valid only while the caller holds the lock.
ContactData* ContactsList::FindIn(const FlatIndex& index, String ContactData::*pmKey,
                                  const String& strKey) const {
    FlatIndex::Id nId = index.Find(TextHash(strKey), [&](FlatIndex::Id nEntry) {
        const String& strHere = reinterpret_cast<const ContactData*>(nEntry)->*pmKey;
        return strHere.Length() == strKey.Length() &&
               std::memcmp(strHere.c_str(), strKey.c_str(), strKey.Length()) == 0;
    });
    return nId == FlatIndex::kNone ? nullptr : reinterpret_cast<ContactData*>(nId);
}

ContactData* ContactsList::Find(const String& strUIN) const {
    return FindIn(mByUIN, &ContactData::strUIN, strUIN);
}

ContactData* ContactsList::FindName(const String& strName) const {
    return FindIn(mByName, &ContactData::strName, strName);
}

// Both strings must be set before this call, since the hashes are taken from them. Later changes
// to either have to erase the old key and insert the new one, as RenameContact does.
void ContactsList::IndexEntry(ContactData* lpEntry) {
    mByUIN.Insert(TextHash(lpEntry->strUIN), IdOf(lpEntry));
    mByName.Insert(TextHash(lpEntry->strName), IdOf(lpEntry));
}

// Adding a pair the roster already holds counts as done and changes nothing, which makes repeated
// loads of the same file harmless. With 123/Ann present, 123/Ann gives kAddDone, 456/Ann gives
// kAddNameTaken and 123/Bob gives kAddUINTaken. The order of the checks decides which code is
// returned when several apply.
int ContactsList::AddLocked(const String& strUIN, const String& strName) {
    if (strUIN.IsEmpty()) {
        return kAddNoUIN;
    }
    if (!IsStorableNickname(strName)) {
        return kAddBadName;
    }
    if (ContactData* lpByName = FindName(strName)) {
        return lpByName->strUIN.Compare(strUIN) == 0 ? kAddDone : kAddNameTaken;
    }
    if (Find(strUIN)) {
        return kAddUINTaken;  // same nickname was caught above
    }
    if (strUIN.Length() > kMaxUINLength) {
        return kAddUINTooLong;
    }
    for (const char* lpChar = strUIN.c_str(); *lpChar; ++lpChar) {
        if (*lpChar < '0' || *lpChar > '9') {
            return kAddUINNotDigits;
        }
    }
    // New contacts go to the tail, so the list keeps the order of arrival, which the save relies
    // on for its quick path.
    ContactData* lpEntry = new ContactData;
    lpEntry->strUIN = strUIN;
    lpEntry->strName = strName;
    lpEntry->lpPrev = lpLast;
    if (lpLast) {
        lpLast->lpNext = lpEntry;
    } else {
        lpFirst = lpEntry;
    }
    lpLast = lpEntry;
    IndexEntry(lpEntry);
    ++nCount;
    return kAddDone;
}

int ContactsList::AddContact(const String& strUIN, const String& strName) {
    Guard guard(mtxRoster);
    return AddLocked(strUIN, strName);
}

// A nickname in use is refused whoever holds it, so renaming a contact to its present name also
// gives kRenameBadName.
int ContactsList::RenameContact(const String& strUIN, const String& strName) {
    Guard guard(mtxRoster);
    ContactData* lpEntry = Find(strUIN);
    if (!lpEntry) {
        return kRenameNoUIN;
    }
    if (!IsStorableNickname(strName) || FindName(strName)) {
        return kRenameBadName;
    }
    // The old key must leave the index before the string changes, because its hash is computed
    // from the old nickname.
    mByName.Erase(TextHash(lpEntry->strName), IdOf(lpEntry));
    lpEntry->strName = strName;
    mByName.Insert(TextHash(lpEntry->strName), IdOf(lpEntry));
    // A rename is neither a join nor a leave, so nothing is queued; the flag alone makes the next
    // TakeChatChanges deliver a member list with the new nickname.
    if (lpEntry->fChat) {
        fMembersChanged = true;
    }
    return kRenameDone;
}

// Removes a node for good: chat notice, list links, indexes, then the memory. The notice and the
// index erasures read the node's strings, so they have to come before the delete.
void ContactsList::Unlink(ContactData* lpEntry) {
    if (lpEntry->fChat) {
        // NoteChat compares the earlier state with the current one, so the flag is cleared first
        // and the old value passed as true.
        lpEntry->fChat = false;
        NoteChat(lpEntry, true, kLeaveKicked);
    }
    if (lpEntry->lpPrev) {
        lpEntry->lpPrev->lpNext = lpEntry->lpNext;
    } else {
        lpFirst = lpEntry->lpNext;
    }
    if (lpEntry->lpNext) {
        lpEntry->lpNext->lpPrev = lpEntry->lpPrev;
    } else {
        lpLast = lpEntry->lpPrev;
    }
    mByUIN.Erase(TextHash(lpEntry->strUIN), IdOf(lpEntry));
    mByName.Erase(TextHash(lpEntry->strName), IdOf(lpEntry));
    delete lpEntry;
    --nCount;
    // Only ever grows; a save compares two readings to learn whether a contact left the roster
    // meanwhile.
    ++nRemovals;
}

void ContactsList::DelContactByUIN(const String& strUIN) {
    Guard guard(mtxRoster);
    if (ContactData* lpEntry = Find(strUIN)) {
        Unlink(lpEntry);
    }
}

void ContactsList::DelContactByName(const String& strName) {
    Guard guard(mtxRoster);
    if (ContactData* lpEntry = FindName(strName)) {
        Unlink(lpEntry);
    }
}

// lpOut may be null when only the existence matters, and it is left untouched when the contact is
// not found.
bool ContactsList::FindContactByUIN(const String& strUIN, ContactData* lpOut) const {
    Guard guard(mtxRoster);
    const ContactData* lpEntry = Find(strUIN);
    if (lpEntry && lpOut) {
        *lpOut = CopyOut(*lpEntry);
    }
    return lpEntry != nullptr;
}

bool ContactsList::FindContactByName(const String& strName, ContactData* lpOut) const {
    Guard guard(mtxRoster);
    const ContactData* lpEntry = FindName(strName);
    if (lpEntry && lpOut) {
        *lpOut = CopyOut(*lpEntry);
    }
    return lpEntry != nullptr;
}

bool ContactsList::IsContactInListByUIN(const String& strUIN) const {
    return FindContactByUIN(strUIN);
}

bool ContactsList::IsContactInListByName(const String& strName) const {
    return FindContactByName(strName);
}

// Call it after the flag has been changed, with the value from before; equal values queue nothing.
// A join carries kLeaveLeft whatever reason was passed in.
void ContactsList::NoteChat(const ContactData* lpEntry, bool fWas, int nReason) {
    if (fWas == lpEntry->fChat) {
        return;
    }
    fMembersChanged = true;
    // The oldest change is dropped to make room. The member list does not suffer, because
    // TakeChatChanges builds it from the roster and not from this queue.
    if (vChatChanges.size() >= kMaxChatChanges) {
        vChatChanges.erase(vChatChanges.begin());
    }
    ChatChange change;
    change.fJoin = lpEntry->fChat;
    change.nReason = lpEntry->fChat ? kLeaveLeft : nReason;
    change.strUIN = lpEntry->strUIN;
    change.strName = lpEntry->strName;
    vChatChanges.push_back(change);
}

// A banned contact cannot be in the chat: for one the flag is forced to false, the result is
// false, and a leave queued here carries kLeaveBanned instead of the caller's reason. An unknown
// contact also gives false.
bool ContactsList::SetChatLocked(ContactData* lpEntry, bool fValue, int nReason) {
    if (!lpEntry) {
        return false;
    }
    bool fWas = lpEntry->fChat;
    bool fDone = !lpEntry->fBan;
    lpEntry->fChat = fDone && fValue;
    NoteChat(lpEntry, fWas, fDone ? nReason : kLeaveBanned);
    return fDone;
}

// Hands over the queued changes and leaves the queue empty. vMembers is rebuilt only if the
// membership, a member's nickname or the order changed; otherwise it is left as it was, so the
// caller should keep the list from the previous call. Both results come from one hold of the lock
// and therefore agree with each other.
bool ContactsList::TakeChatChanges(std::vector<ChatChange>& vOut,
                                   std::vector<ChatMember>& vMembers) {
    Guard guard(mtxRoster);
    vOut.clear();
    vOut.swap(vChatChanges);
    bool fChanged = fMembersChanged;
    if (fMembersChanged) {
        vMembers.clear();
        for (const ContactData* lpEntry = lpFirst; lpEntry; lpEntry = lpEntry->lpNext) {
            if (lpEntry->fChat) {
                vMembers.push_back(ChatMember{lpEntry->strUIN, lpEntry->strName});
            }
        }
        fMembersChanged = false;
    }
    return fChanged || !vOut.empty();
}

namespace {

// Administrator and moderator exclude each other, so granting one takes away the other and forgets
// failed logins. Revoking clears only its own flag. A null entry, from a failed lookup, is
// ignored.
void SetAdmin(ContactData* lpEntry, bool fValue) {
    if (!lpEntry) {
        return;
    }
    lpEntry->fAdmin = fValue;
    if (fValue) {
        lpEntry->nLoginCounter = 0;
        lpEntry->fModer = false;
    }
}

void SetModer(ContactData* lpEntry, bool fValue) {
    if (!lpEntry) {
        return;
    }
    lpEntry->fModer = fValue;
    if (fValue) {
        lpEntry->nLoginCounter = 0;
        lpEntry->fAdmin = false;
    }
}

}  // namespace

bool ContactsList::SetChatByUIN(const String& strUIN, bool fValue, int nReason) {
    Guard guard(mtxRoster);
    return SetChatLocked(Find(strUIN), fValue, nReason);
}

bool ContactsList::SetChatByName(const String& strName, bool fValue, int nReason) {
    Guard guard(mtxRoster);
    return SetChatLocked(FindName(strName), fValue, nReason);
}

void ContactsList::SetAdminByUIN(const String& strUIN, bool fValue) {
    Guard guard(mtxRoster);
    SetAdmin(Find(strUIN), fValue);
}

void ContactsList::SetAdminByName(const String& strName, bool fValue) {
    Guard guard(mtxRoster);
    SetAdmin(FindName(strName), fValue);
}

void ContactsList::SetModerByUIN(const String& strUIN, bool fValue) {
    Guard guard(mtxRoster);
    SetModer(Find(strUIN), fValue);
}

void ContactsList::SetModerByName(const String& strName, bool fValue) {
    Guard guard(mtxRoster);
    SetModer(FindName(strName), fValue);
}

// Both directions strip the rights and the chat membership, so lifting a ban gives back neither.
// The login counter is left as it stands.
void ContactsList::BanLocked(ContactData* lpEntry, bool fValue) {
    lpEntry->fAdmin = false;
    lpEntry->fModer = false;
    bool fWas = lpEntry->fChat;
    lpEntry->fChat = false;
    lpEntry->fBan = fValue;
    NoteChat(lpEntry, fWas, kLeaveBanned);
}

// The result tells whether the contact exists, not whether its ban state changed.
bool ContactsList::SetBanByUIN(const String& strUIN, bool fValue) {
    Guard guard(mtxRoster);
    ContactData* lpEntry = Find(strUIN);
    if (lpEntry) {
        BanLocked(lpEntry, fValue);
    }
    return lpEntry != nullptr;
}

bool ContactsList::SetBanByName(const String& strName, bool fValue) {
    Guard guard(mtxRoster);
    ContactData* lpEntry = FindName(strName);
    if (lpEntry) {
        BanLocked(lpEntry, fValue);
    }
    return lpEntry != nullptr;
}

void ContactsList::SetOnLineByUIN(const String& strUIN, bool fValue) {
    Guard guard(mtxRoster);
    if (ContactData* lpEntry = Find(strUIN)) {
        lpEntry->fOnLine = fValue;
    }
}

void ContactsList::SetOnLineByName(const String& strName, bool fValue) {
    Guard guard(mtxRoster);
    if (ContactData* lpEntry = FindName(strName)) {
        lpEntry->fOnLine = fValue;
    }
}

void ContactsList::FreeLine() {
    Guard guard(mtxRoster);
    for (ContactData* lpEntry = lpFirst; lpEntry; lpEntry = lpEntry->lpNext) {
        lpEntry->fOnLine = false;
    }
}

// An unknown UIN reads as false, here and in the queries below, so false does not prove that the
// contact exists.
bool ContactsList::IsChatByUIN(const String& strUIN) const {
    Guard guard(mtxRoster);
    const ContactData* lpEntry = Find(strUIN);
    return lpEntry && lpEntry->fChat;
}

bool ContactsList::IsAdminByUIN(const String& strUIN) const {
    Guard guard(mtxRoster);
    const ContactData* lpEntry = Find(strUIN);
    return lpEntry && lpEntry->fAdmin;
}

bool ContactsList::IsModerByUIN(const String& strUIN) const {
    Guard guard(mtxRoster);
    const ContactData* lpEntry = Find(strUIN);
    return lpEntry && lpEntry->fModer;
}

bool ContactsList::IsBanByUIN(const String& strUIN) const {
    Guard guard(mtxRoster);
    const ContactData* lpEntry = Find(strUIN);
    return lpEntry && lpEntry->fBan;
}

bool ContactsList::IsOnLineByUIN(const String& strUIN) const {
    Guard guard(mtxRoster);
    const ContactData* lpEntry = Find(strUIN);
    return lpEntry && lpEntry->fOnLine;
}

bool ContactsList::IsChatByName(const String& strName) const {
    Guard guard(mtxRoster);
    const ContactData* lpEntry = FindName(strName);
    return lpEntry && lpEntry->fChat;
}

bool ContactsList::IsAdminByName(const String& strName) const {
    Guard guard(mtxRoster);
    const ContactData* lpEntry = FindName(strName);
    return lpEntry && lpEntry->fAdmin;
}

bool ContactsList::IsModerByName(const String& strName) const {
    Guard guard(mtxRoster);
    const ContactData* lpEntry = FindName(strName);
    return lpEntry && lpEntry->fModer;
}

bool ContactsList::IsBanByName(const String& strName) const {
    Guard guard(mtxRoster);
    const ContactData* lpEntry = FindName(strName);
    return lpEntry && lpEntry->fBan;
}

bool ContactsList::IsOnLineByName(const String& strName) const {
    Guard guard(mtxRoster);
    const ContactData* lpEntry = FindName(strName);
    return lpEntry && lpEntry->fOnLine;
}

// The cursor receives its own copies, so a walk is unaffected by contacts added, renamed or
// deleted after this point. Snapshot takes the lock itself.
void ContactsList::ResetSearch(ContactCursor& cursor) const {
    cursor.vEntries = Snapshot();
    cursor.nPos = 0;
}

// pmFlag picks the ContactData flag to filter by, for instance fBan or fChat, and only the
// matching contacts are copied.
void ContactsList::ResetSearchWhere(ContactCursor& cursor, bool ContactData::*pmFlag) const {
    Guard guard(mtxRoster);
    cursor.vEntries.clear();
    cursor.nPos = 0;
    for (const ContactData* lpEntry = lpFirst; lpEntry; lpEntry = lpEntry->lpNext) {
        if (lpEntry->*pmFlag) {
            cursor.vEntries.push_back(CopyOut(*lpEntry));
        }
    }
}

// Needs no lock, since it reads only the caller's cursor. At the end it returns false and leaves
// the outputs unchanged.
bool ContactsList::GetContact(ContactCursor& cursor, String& strUIN, String& strName,
                              ContactParams& params) const {
    if (cursor.nPos >= cursor.vEntries.size()) {
        return false;
    }
    const ContactData& entry = cursor.vEntries[cursor.nPos++];
    strUIN = entry.strUIN;
    strName = entry.strName;
    params = entry.Params();
    return true;
}

std::vector<ContactData> ContactsList::Snapshot() const {
    Guard guard(mtxRoster);
    std::vector<ContactData> vEntries;
    vEntries.reserve(nCount);
    for (const ContactData* lpEntry = lpFirst; lpEntry; lpEntry = lpEntry->lpNext) {
        vEntries.push_back(CopyOut(*lpEntry));
    }
    return vEntries;
}

// An unknown UIN gives an empty string, which cannot be mistaken for a nickname because empty ones
// are never stored.
String ContactsList::GetContactName(const String& strUIN) const {
    Guard guard(mtxRoster);
    const ContactData* lpEntry = Find(strUIN);
    return lpEntry ? lpEntry->strName : String();
}

String ContactsList::GetContactUIN(const String& strName) const {
    Guard guard(mtxRoster);
    const ContactData* lpEntry = FindName(strName);
    return lpEntry ? lpEntry->strUIN : String();
}

// Orders by the first letter only, ignoring ASCII case: Bob and bill have equal keys and keep
// their relative order, as the sort is stable. Only the links change; the nodes stay where they
// are, so the pointers held by the indexes remain valid.
void ContactsList::SortList() {
    Guard guard(mtxRoster);
    std::vector<ContactData*> vEntries;
    vEntries.reserve(nCount);
    for (ContactData* lpEntry = lpFirst; lpEntry; lpEntry = lpEntry->lpNext) {
        vEntries.push_back(lpEntry);
    }
    std::stable_sort(
        vEntries.begin(), vEntries.end(),
        [](const ContactData* a, const ContactData* b) { return SortKey(a) < SortKey(b); });
    // Relinks the nodes in sorted order. Each lpNext starts as null and is filled in by the
    // following node, so the last one ends the list correctly.
    ContactData* lpPrev = nullptr;
    for (ContactData* lpEntry : vEntries) {
        lpEntry->lpPrev = lpPrev;
        lpEntry->lpNext = nullptr;
        if (lpPrev) {
            lpPrev->lpNext = lpEntry;
        }
        lpPrev = lpEntry;
    }
    lpFirst = vEntries.empty() ? nullptr : vEntries.front();
    lpLast = lpPrev;
    // The member list follows the roster's order, so it has to be delivered again although nobody
    // joined or left.
    fMembersChanged = true;
}

// A new limit starts everyone from zero, so attempts counted under the old limit cannot trigger a
// ban under the new one.
void ContactsList::SetLoginLimit(uint16_t nLimit) {
    Guard guard(mtxRoster);
    nLoginLimit = nLimit;
    for (ContactData* lpEntry = lpFirst; lpEntry; lpEntry = lpEntry->lpNext) {
        lpEntry->nLoginCounter = 0;
    }
}

uint16_t ContactsList::GetLoginLimit() const {
    Guard guard(mtxRoster);
    return nLoginLimit;
}

// Counts one attempt and bans the contact when the limit is reached; true means it is now banned.
// With a limit of 3 the first two calls return false and the third bans. A limit of 0 bans on the
// first call.
bool ContactsList::IncLocked(ContactData* lpEntry) {
    if (!lpEntry) {
        return false;
    }
    // The counter stops at 65535, since wrapping round to 0 would put the contact below the limit
    // again.
    if (lpEntry->nLoginCounter < 0xFFFF) {
        ++lpEntry->nLoginCounter;
    }
    if (nLoginLimit <= lpEntry->nLoginCounter) {
        BanLocked(lpEntry, true);
        return true;
    }
    return false;
}

bool ContactsList::IncLoginCounterByUIN(const String& strUIN) {
    Guard guard(mtxRoster);
    return IncLocked(Find(strUIN));
}

bool ContactsList::IncLoginCounterByName(const String& strName) {
    Guard guard(mtxRoster);
    return IncLocked(FindName(strName));
}

void ContactsList::ResetLoginCounterByUIN(const String& strUIN) {
    Guard guard(mtxRoster);
    if (ContactData* lpEntry = Find(strUIN)) {
        lpEntry->nLoginCounter = 0;
    }
}

void ContactsList::ResetLoginCounterByName(const String& strName) {
    Guard guard(mtxRoster);
    if (ContactData* lpEntry = FindName(strName)) {
        lpEntry->nLoginCounter = 0;
    }
}

// An unknown UIN gives 0, the same as a contact with no attempts counted.
uint16_t ContactsList::GetLoginCounterByUIN(const String& strUIN) const {
    Guard guard(mtxRoster);
    const ContactData* lpEntry = Find(strUIN);
    return lpEntry ? lpEntry->nLoginCounter : 0;
}

uint16_t ContactsList::GetUserCount() const {
    Guard guard(mtxRoster);
    uint16_t nUsers = 0;
    for (const ContactData* lpEntry = lpFirst; lpEntry; lpEntry = lpEntry->lpNext) {
        if (lpEntry->fChat) {
            ++nUsers;
        }
    }
    return nUsers;
}

std::size_t ContactsList::GetContactCount() const {
    Guard guard(mtxRoster);
    return nCount;
}

uint64_t ContactsList::GetRemovalCount() const {
    Guard guard(mtxRoster);
    return nRemovals;
}

// Merges the file into the roster and never removes or renames anything. Pairs already present
// change nothing, and entries that AddLocked refuses are skipped without a message.
void ContactsList::UpdateListFromIni() {
    NamedLockGuard iniGuard(hSemIniFile);
    TMemIniFile ini(WorkPath(kContactsFileName));
    int nFileCount = ContactEntriesInFile(ini);
    for (int i = 0; i < nFileCount; ++i) {
        String strUIN = ini.ReadString(kIniAccounts, IndexedKey(kKeyUIN, i), "");
        String strName = ini.ReadString(kIniAccounts, IndexedKey(kKeyName, i), "");
        AddContact(strUIN, strName);
    }
}

bool ContactsList::SaveListToIni(bool fQuiet) { return ncNewContact.SaveListToIni(*this, fQuiet); }

void ContactsList::UpdateContacts() {
    if (botHooks.pfnChatChanged) botHooks.pfnChatChanged(*this);
}

namespace {

// A file entry that the roster's copy did not give: its UIN and nickname as the file holds them.
struct FileEntry {
    String strUIN;
    String strName;
};

// Passed through UpdateIniAtomic as a plain pointer: vEntries goes in, vFromFile comes back out.
struct SaveContext {
    std::vector<ContactData> vEntries;
    // Every entry of the store after the edit that the roster's copy did not write, in index
    // order: the entries a reload of the saved file could still add to the roster.
    std::vector<FileEntry> vFromFile;
};

// The whole roster in one pass: the file's entries are indexed by UIN once (the first
// index of a UIN wins, as a search in index order finds it), so a save costs time linear
// in the roster and the file however many contacts they hold.
void EditContacts(TMemIniFile& ini, void* lpContext) {
    SaveContext& ctx = *static_cast<SaveContext*>(lpContext);
    if (!ini.IsLoaded()) {
        return;
    }
    int nEntries = ContactEntriesInFile(ini);
    const int nOld = nEntries;
    // The UIN at each index, the file's and then the appended ones.
    std::vector<String> vUINs;
    vUINs.reserve(static_cast<std::size_t>(nEntries) + ctx.vEntries.size());
    for (int i = 0; i < nEntries; ++i) {
        vUINs.push_back(ini.ReadString(kIniAccounts, IndexedKey(kKeyUIN, i), ""));
    }
    // The roster holds the file's entries in the file's order (it was loaded from it) and
    // then the contacts added since: while that holds, each entry's index is the next one,
    // and once the file's entries are all matched the rest are new (the roster's UINs are
    // unique), with no table of the file's UINs. The first entry out of that order builds
    // the table, for it and every entry after it.
    std::size_t nInOrder = 0;  // the entries matched in order so far
    bool fInOrder = true;
    FlatIndex byUIN;
    // Looks a UIN up in the table. The ids are indexes into vUINs, so that vector must hold an
    // element for every index inserted.
    auto find = [&](uint32_t nHash, const String& strUIN) {
        return byUIN.Find(nHash, [&](FlatIndex::Id nIndex) { return vUINs[nIndex] == strUIN; });
    };
    auto leaveOrder = [&] {
        fInOrder = false;
        byUIN.Reserve(vUINs.size() + ctx.vEntries.size());
        for (std::size_t i = 0; i < vUINs.size(); ++i) {
            uint32_t nHash = TextHash(vUINs[i]);
            // A UIN that is already indexed is skipped, which is how the lowest index wins for
            // duplicates in the file.
            if (find(nHash, vUINs[i]) == FlatIndex::kNone)
                byUIN.Insert(nHash, static_cast<FlatIndex::Id>(i));
        }
    };
    // The old indexes the roster writes over: the UIN there is the roster's own.
    std::vector<bool> vWritten(static_cast<std::size_t>(nOld), false);
    // Example: the file holds A, B, C and the roster A, C, D. A matches index 0; C differs from B
    // at index 1, so the table is built and finds C at 2; D is unknown and is appended at 3. The
    // count becomes 4, and B, which was not written, goes to vFromFile.
    for (const ContactData& entry : ctx.vEntries) {
        if (fInOrder && nInOrder < static_cast<std::size_t>(nOld) &&
            !(vUINs[nInOrder] == entry.strUIN)) {
            leaveOrder();
        }
        // The append position is the default, and a match replaces it with the index the contact
        // already has.
        int nIndex = nEntries;
        bool fNew;
        uint32_t nHash = 0;
        if (fInOrder) {
            fNew = nInOrder >= static_cast<std::size_t>(nOld);
            if (!fNew) nIndex = static_cast<int>(nInOrder);
            ++nInOrder;
        } else {
            nHash = TextHash(entry.strUIN);
            FlatIndex::Id nFound = find(nHash, entry.strUIN);
            fNew = nFound == FlatIndex::kNone;
            if (!fNew) nIndex = static_cast<int>(nFound);
        }
        if (!fNew) {
            vWritten[static_cast<std::size_t>(nIndex)] = true;
        } else if (nEntries == INT_MAX) {
            // No index is left to give out, so this contact is not written; going on would
            // overflow nEntries.
            continue;
        } else {
            // Appended for old and new order alike, to keep positions in vUINs equal to the file's
            // indexes.
            vUINs.push_back(entry.strUIN);
            if (!fInOrder) byUIN.Insert(nHash, static_cast<FlatIndex::Id>(nEntries));
            ++nEntries;
        }
        ini.WriteString(kIniAccounts, IndexedKey(kKeyUIN, nIndex), entry.strUIN);
        ini.WriteString(kIniAccounts, IndexedKey(kKeyName, nIndex), entry.strName);
    }
    ini.WriteString(kIniAccounts, kIniCount, String(nEntries));
    // What the saved file's entries UIN0, UIN1, ... hold beyond the roster's own: the old
    // entries it did not write, and those past a gap that the appended ones have closed.
    auto keep = [&](int nIndex) {
        ctx.vFromFile.push_back(
            FileEntry{ini.ReadString(kIniAccounts, IndexedKey(kKeyUIN, nIndex), ""),
                      ini.ReadString(kIniAccounts, IndexedKey(kKeyName, nIndex), "")});
    };
    for (int i = 0; i < nOld; ++i) {
        if (!vWritten[static_cast<std::size_t>(i)]) keep(i);
    }
    // With UIN0, UIN1 and UIN3 in the file, nOld is 2. Appending one contact at index 2 joins UIN3
    // to the run, so a later load would read it, and it is collected here.
    for (int i = nEntries; i < INT_MAX && ini.ValueExists(kIniAccounts, IndexedKey(kKeyUIN, i));
         ++i) {
        keep(i);
    }
}

}  // namespace

bool NewContact::SaveListToIni(bool fQuiet) {
    return lpclList != nullptr && SaveListToIni(*lpclList, fQuiet);
}

// Writes a snapshot, so the roster lock is not held during the file work and other threads can go
// on using the roster. Afterwards the roster also holds what the file had beyond it, by the short
// way below or by a full reload. False means the file was not saved.
bool NewContact::SaveListToIni(ContactsList& list, bool fQuiet) {
    bool fSaved;
    bool fRosterWhole = false;
    {
        NamedLockGuard iniGuard(hSemIniFile);
        // Must be read before the snapshot: a removal between the two then makes the counts
        // differ. Read afterwards, it would go unnoticed.
        uint64_t nRemovals = list.GetRemovalCount();
        SaveContext ctx{list.Snapshot(), {}};
        fSaved = UpdateIniAtomic(WorkPath(kContactsFileName), kSecretFileMode, EditContacts, &ctx);
        // Every value the store holds reads back from the file as the same bytes, and every
        // UIN of the copy is still in the roster (none left it meanwhile), so a reload of the
        // file would find nothing to add but these: the roster takes them without reading the
        // file again.
        fRosterWhole = fSaved && list.GetRemovalCount() == nRemovals;
        if (fRosterWhole) {
            for (const FileEntry& entry : ctx.vFromFile)
                list.AddContact(entry.strUIN, entry.strName);
        }
    }
    if (!fSaved) {
        if (!fQuiet) {
            MessageBox(nullptr, "Can not open contact file", "Error", 0);
        } else {
            // Quiet saves (the server's list at each sign-on) spare the operator the box, not
            // the news that the roster on disk is behind.
            ShowOnConsole("Can not open contact file");
        }
        return false;
    }
    // Reached with the file lock already released by the end of the block above, as
    // UpdateListFromIni takes that lock itself.
    if (!fRosterWhole) {
        list.UpdateListFromIni();
    }
    return true;
}

// Puts this object's own UIN and nickname into the list and into the store the caller passes.
// fRefresh selects a message box over console output for a failure and announces the change
// through the hook; fReload merges the contacts file into the list afterwards.
bool NewContact::AddContactsToIni(ContactsList& list, TMemIniFile& ini, bool fRefresh,
                                  bool fReload) {
    if (!ini.IsLoaded()) {
        if (fRefresh) {
            MessageBox(nullptr, "Can not read from contact file", "Error", 0);
        } else {
            OutToConsole("Can not add contact to ini_file", false);
        }
        return false;
    }
    list.AddContact(strUIN, strName);
    int nEntries = ContactEntriesInFile(ini);
    int nIndex = -1;
    // Stops at the first match, so an existing UIN keeps its index and only has its nickname
    // rewritten. With three entries and no match, the contact goes to index 3 and the count
    // becomes 4.
    for (int i = 0; i < nEntries && nIndex < 0; ++i) {
        if (ini.ReadString(kIniAccounts, IndexedKey(kKeyUIN, i), "").Compare(strUIN) == 0) {
            nIndex = i;
        }
    }
    if (nIndex < 0) {
        if (nEntries == INT_MAX) {
            return false;
        }
        nIndex = nEntries++;
    }
    ini.WriteString(kIniAccounts, IndexedKey(kKeyUIN, nIndex), strUIN);
    ini.WriteString(kIniAccounts, IndexedKey(kKeyName, nIndex), strName);
    ini.WriteString(kIniAccounts, kIniCount, String(nEntries));
    if (fReload) {
        list.UpdateListFromIni();
    }
    if (fRefresh) {
        list.UpdateContacts();
    }
    return true;
}

namespace {

// The settings ask the process's roster for its login limit (settings/Settings.h).
void RosterLoginLimit(uint16_t* lpnLimit) {
    // Without a roster the output is left alone, so whatever value the caller put there stands.
    if (lpclList) *lpnLimit = lpclList->GetLoginLimit();
}

void SetRosterLoginLimit(uint16_t nLimit) {
    if (lpclList) lpclList->SetLoginLimit(nLimit);
}

// The comma expression installs both hooks while this unit's globals are initialised, with no call
// needed from elsewhere; the constant exists only to carry that initialiser. The hooks look at
// lpclList on each call, so they may be installed before the roster is created.
const bool fSettingsAskHere = (settingsHooks.pfnRosterLoginLimit = RosterLoginLimit,
                               settingsHooks.pfnSetRosterLoginLimit = SetRosterLoginLimit, true);

}  // namespace
