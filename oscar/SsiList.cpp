// The in-memory copy of the server-side list: a tree whose root is the master group, whose
// children are the groups and whose grandchildren are the contacts, permit and deny entries;
// items that arrive before their parent wait on the homeless list.
#include "oscar/Ssi.h"

// Builds and searches a three-level tree linked through raw sibling pointers, which owns its items
// and frees them from the root down. AddItem hangs an item under its parent or passes it to
// AddHomeLess, which queues it and tries at once to place it. Adding the root or a group in
// AddItem does not itself pull waiting items in; that takes a FindParent call or the next
// AddHomeLess. Two counters tell AddHomeLess whether the whole queue or just the new item needs
// examining. The lookups also serve GenerateID and AddNewGroup, which pick unused ids and avoid
// duplicate names.
RemoteList* lprlRemoteList = nullptr;

namespace {

void DeleteChain(ItemData* lpItem) {
    while (lpItem) {
        // The link is read before the delete, which frees the item holding it. Siblings are walked
        // in a loop, so recursion through ~ItemData goes only as deep as the tree.
        ItemData* lpNext = lpItem->lpNext;
        delete lpItem;
        lpItem = lpNext;
    }
}

bool IsMember(const ItemData* lpItem) {
    return lpItem->wType == kItemContact || lpItem->wType == kItemPermit ||
           lpItem->wType == kItemDeny;
}

// Every 16-bit value; GenerateID gives up after trying each once.
constexpr unsigned kIdSpace = 0x10000;

}  // namespace

ItemData::~ItemData() { DeleteChain(lpFirstChild); }

void ItemData::AddChild(ItemData* lpChild) {
    // An item may still carry old links; a stale lpNext on the last child would lead every walk
    // over the children astray.
    lpChild->lpNext = nullptr;
    lpChild->lpPrev = nullptr;
    if (!lpFirstChild) {
        lpFirstChild = lpLastChild = lpChild;
        return;
    }
    lpLastChild->lpNext = lpChild;
    lpChild->lpPrev = lpLastChild;
    lpLastChild = lpChild;
}

RemoteList::RemoteList() = default;

RemoteList::~RemoteList() {
    delete lpRoot;
    // Waiting items hang on no parent, so deleting the root does not reach them.
    DeleteChain(lpHomeless);
}

// Takes ownership of lpItem. The pointer must not be used after a second master item is passed in,
// as that one is deleted here.
bool RemoteList::AddItem(ItemData* lpItem) {
    if (lpItem->IsMaster()) {
        if (!lpRoot) {
            lpRoot = lpItem;
            ++nTreeChanges;
        } else {
            // The existing root stays because the groups already hang on it; only the name and its
            // length are taken over.
            lpRoot->strName = lpItem->strName;
            lpRoot->wNameLength = lpItem->wNameLength;
            delete lpItem;
        }
        return true;
    }
    if (lpItem->IsGroup() && lpItem->wItemId == 0) {
        if (lpRoot) {
            lpRoot->AddChild(lpItem);
            ++nTreeChanges;
        } else {
            AddHomeLess(lpItem);  // with no root nothing can move yet
        }
        return true;
    }
    if (lpRoot) {
        for (ItemData* lpGroup = lpRoot->lpFirstChild; lpGroup; lpGroup = lpGroup->lpNext) {
            if (lpGroup->IsGroup() && lpGroup->wGroupId == lpItem->wGroupId) {
                lpGroup->AddChild(lpItem);
                return true;
            }
        }
    }
    AddHomeLess(lpItem);
    return false;
}

// The item is queued before it is examined, since MoveItem unlinks it from the queue when a parent
// is found.
void RemoteList::AddHomeLess(ItemData* lpItem) {
    lpItem->lpNext = nullptr;
    lpItem->lpPrev = lpHomelessTail;
    if (lpHomelessTail)
        lpHomelessTail->lpNext = lpItem;
    else
        lpHomeless = lpItem;
    lpHomelessTail = lpItem;
    // The items ahead of this one failed against this very tree at their last examination,
    // so a pass over all of them would move only this one (or nothing).
    unsigned nBefore = nTreeChanges;
    // Example: contacts queued before the root find both counters at 0 and are examined singly.
    // The root makes nTreeChanges 1, so the next homeless item triggers a full pass. If a group
    // moves in that pass, the count becomes 2 and nExaminedAt stays 0, so the following item
    // triggers another.
    if (nExaminedAt == nTreeChanges)
        MoveItem(lpItem);
    else
        FindParent();
    // A group that moved during the pass may be the parent of items examined before it:
    // they wait for the next full pass.
    if (nTreeChanges == nBefore) nExaminedAt = nTreeChanges;
}

bool RemoteList::FindParent() {
    bool fMoved = false;
    for (ItemData* lpItem = lpHomeless; lpItem;) {
        // MoveItem rewrites the item's links, so the next one is fetched first.
        ItemData* lpNext = lpItem->lpNext;
        fMoved |= MoveItem(lpItem);
        lpItem = lpNext;
    }
    return fMoved;
}

bool RemoteList::MoveItem(ItemData* lpItem) {
    ItemData* lpParent = lpItem->IsGroup() ? lpRoot : FindGroup(lpItem->wGroupId);
    if (!lpParent) return false;
    // Unlinking must come before AddChild, which overwrites the links that hold the queue
    // together.
    UnlinkHomeless(lpItem);
    lpParent->AddChild(lpItem);
    if (lpItem->IsGroup()) ++nTreeChanges;
    return true;
}

void RemoteList::UnlinkHomeless(ItemData* lpItem) {
    if (lpItem->lpPrev)
        lpItem->lpPrev->lpNext = lpItem->lpNext;
    else
        lpHomeless = lpItem->lpNext;
    if (lpItem->lpNext)
        lpItem->lpNext->lpPrev = lpItem->lpPrev;
    else
        lpHomelessTail = lpItem->lpPrev;
    lpItem->lpNext = nullptr;
    lpItem->lpPrev = nullptr;
}

namespace {

template <typename Match>
ItemData* FindAmongItems(const ItemData* lpRoot, ItemData* lpHomeless, Match match) {
    // Without a root the result is null, even if a waiting item would match.
    if (!lpRoot) return nullptr;
    for (ItemData* lpGroup = lpRoot->lpFirstChild; lpGroup; lpGroup = lpGroup->lpNext) {
        for (ItemData* lpItem = lpGroup->lpFirstChild; lpItem; lpItem = lpItem->lpNext) {
            if (match(lpItem)) return lpItem;
        }
    }
    for (ItemData* lpItem = lpHomeless; lpItem; lpItem = lpItem->lpNext) {
        if (match(lpItem)) return lpItem;
    }
    return nullptr;
}

}  // namespace

ItemData* RemoteList::FindItem(uint16_t wItemId) const {
    return FindAmongItems(lpRoot, lpHomeless,
                          [wItemId](const ItemData* lpItem) { return lpItem->wItemId == wItemId; });
}

ItemData* RemoteList::FindContact(std::string_view name) const {
    return FindAmongItems(lpRoot, lpHomeless,
                          [name](const ItemData* lpItem) { return lpItem->strName == name; });
}

ItemData* RemoteList::FindGroup(uint16_t wGroupId) const {
    if (!lpRoot) return nullptr;
    // Id 0 means the root, so MoveItem hangs a waiting non-group item with group id 0 directly on
    // it.
    if (wGroupId == 0) return lpRoot;
    for (ItemData* lpGroup = lpRoot->lpFirstChild; lpGroup; lpGroup = lpGroup->lpNext) {
        if (lpGroup->IsGroup() && lpGroup->wGroupId == wGroupId) return lpGroup;
    }
    return nullptr;
}

ItemData* RemoteList::FindGroup(std::string_view name) const {
    if (!lpRoot) return nullptr;
    if (lpRoot->strName == name) return lpRoot;
    for (ItemData* lpGroup = lpRoot->lpFirstChild; lpGroup; lpGroup = lpGroup->lpNext) {
        if (lpGroup->IsGroup() && lpGroup->strName == name) return lpGroup;
    }
    return nullptr;
}

std::vector<uint16_t> RemoteList::GetChildren(const ItemData* lpItem) const {
    std::vector<uint16_t> vIds;
    if (!lpItem || !lpItem->IsGroup()) return vIds;
    bool fRoot = lpItem == lpRoot;
    for (const ItemData* lpChild = lpItem->lpFirstChild; lpChild; lpChild = lpChild->lpNext) {
        // Non-group items hanging directly on the root are left out of its ids.
        if (fRoot && lpChild->IsGroup())
            vIds.push_back(lpChild->wGroupId);
        else if (!fRoot && IsMember(lpChild))
            vIds.push_back(lpChild->wItemId);
    }
    return vIds;
}

std::vector<uint16_t> RemoteList::GetChildren(uint16_t wGroupId) const {
    return GetChildren(FindGroup(wGroupId));
}

uint16_t RemoteList::GenerateID() {
    for (unsigned k = 0; k < kIdSpace; ++k) {
        // The counter is raised first, so the first candidate is 101. After 65535 it wraps to 0,
        // which is refused while a root exists because FindGroup(0) returns it.
        ++wIdCounter;
        if (!FindItem(wIdCounter) && !FindGroup(wIdCounter)) break;
    }
    return wIdCounter;
}

bool RemoteList::AddNewGroup(std::string_view name, uint16_t& wGroupId) {
    // The root's name counts too: a match on it yields group id 0. False means the name exists and
    // wGroupId holds its id.
    if (ItemData* lpGroup = FindGroup(name)) {
        wGroupId = lpGroup->wGroupId;
        return false;
    }
    wGroupId = GenerateID();
    auto* lpGroup = new ItemData;
    lpGroup->wGroupId = wGroupId;
    lpGroup->wType = kItemGroup;
    lpGroup->strName.assign(name);
    lpGroup->wNameLength = static_cast<uint16_t>(lpGroup->strName.size());
    AddItem(lpGroup);
    return true;
}
