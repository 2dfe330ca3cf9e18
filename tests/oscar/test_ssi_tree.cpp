// The in-memory server-side list: where items land in the tree, the homeless list and its
// re-examination, the searches, GetChildren and the id generator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oscar/Ssi.h"

namespace {

ItemData* Item(uint16_t wGroup, uint16_t wItem, uint16_t wType, const std::string& strName) {
    auto* lpItem = new ItemData;
    lpItem->wGroupId = wGroup;
    lpItem->wItemId = wItem;
    lpItem->wType = wType;
    lpItem->strName = strName;
    lpItem->wNameLength = static_cast<uint16_t>(strName.size());
    return lpItem;
}

std::vector<std::string> ChildNames(const ItemData* lpParent) {
    std::vector<std::string> v;
    for (const ItemData* p = lpParent ? lpParent->lpFirstChild : nullptr; p; p = p->lpNext)
        v.push_back(p->strName);
    return v;
}

std::vector<std::string> HomelessNames(const RemoteList& list) {
    std::vector<std::string> v;
    for (const ItemData* p = list.Homeless(); p; p = p->lpNext) v.push_back(p->strName);
    return v;
}

TEST(SsiTree, ItemsInOrderFormTheTree) {
    RemoteList list;
    EXPECT_TRUE(list.AddItem(Item(0, 0, kItemGroup, "")));
    EXPECT_TRUE(list.AddItem(Item(5, 0, kItemGroup, "Friends")));
    EXPECT_TRUE(list.AddItem(Item(5, 7, kItemContact, "111")));
    EXPECT_TRUE(list.AddItem(Item(5, 8, kItemContact, "222")));
    EXPECT_EQ(ChildNames(list.Root()), (std::vector<std::string>{"Friends"}));
    EXPECT_EQ(ChildNames(list.FindGroup(5)), (std::vector<std::string>{"111", "222"}));
    EXPECT_EQ(list.FindItem(8)->strName, "222");
    EXPECT_EQ(list.FindContact("111")->wItemId, 7);
    EXPECT_EQ(list.FindGroup("Friends")->wGroupId, 5);
    EXPECT_EQ(list.FindGroup(0), list.Root());
}

TEST(SsiTree, ASecondMasterGroupOnlyRenamesTheRoot) {
    RemoteList list;
    list.AddItem(Item(0, 0, kItemGroup, "old"));
    ItemData* lpRoot = list.Root();
    EXPECT_TRUE(list.AddItem(Item(0, 0, kItemGroup, "new")));
    EXPECT_EQ(list.Root(), lpRoot);
    EXPECT_EQ(list.Root()->strName, "new");
}

TEST(SsiTree, GroupsBeforeTheMasterWaitUntilTheNextHomelessItem) {
    RemoteList list;
    list.AddItem(Item(5, 0, kItemGroup, "Friends"));
    EXPECT_FALSE(list.AddItem(Item(5, 7, kItemContact, "111")));  // no root yet
    EXPECT_EQ(HomelessNames(list), (std::vector<std::string>{"Friends", "111"}));
    EXPECT_EQ(list.FindItem(7), nullptr);  // nothing is found while there is no root

    list.AddItem(Item(0, 0, kItemGroup, ""));
    EXPECT_EQ(HomelessNames(list).size(), 2u);  // the root alone moves nothing
    EXPECT_NE(list.FindItem(7), nullptr);       // homeless items are searched too

    // The next homeless item triggers one pass from head to tail: the group moves first,
    // then its contact finds it.
    EXPECT_FALSE(list.AddItem(Item(9, 3, kItemContact, "333")));
    EXPECT_EQ(ChildNames(list.Root()), (std::vector<std::string>{"Friends"}));
    EXPECT_EQ(ChildNames(list.FindGroup(5)), (std::vector<std::string>{"111"}));
    EXPECT_EQ(HomelessNames(list), (std::vector<std::string>{"333"}));
}

TEST(SsiTree, AContactPassedOverBeforeItsGroupMovedWaitsForTheNextHomelessItem) {
    RemoteList list;
    list.AddItem(Item(5, 7, kItemContact, "111"));    // its group is not there yet
    list.AddItem(Item(5, 0, kItemGroup, "Friends"));  // no root: homeless too
    list.AddItem(Item(0, 0, kItemGroup, ""));
    // This pass sees "111" before the group moves under the root: it stays.
    list.AddItem(Item(9, 3, kItemContact, "333"));
    EXPECT_EQ(ChildNames(list.FindGroup(5)), (std::vector<std::string>{}));
    EXPECT_EQ(HomelessNames(list), (std::vector<std::string>{"111", "333"}));
    // The next homeless item, though nothing joined the tree since, examines them all again.
    list.AddItem(Item(9, 4, kItemContact, "444"));
    EXPECT_EQ(ChildNames(list.FindGroup(5)), (std::vector<std::string>{"111"}));
    EXPECT_EQ(HomelessNames(list), (std::vector<std::string>{"333", "444"}));
    // Items whose group never comes keep their order; a late group takes them in that order.
    for (uint16_t w = 10; w < 2010; ++w) list.AddItem(Item(9, w, kItemContact, std::to_string(w)));
    EXPECT_EQ(HomelessNames(list).size(), 2002u);
    list.AddItem(Item(9, 0, kItemGroup, "Late"));
    list.AddItem(Item(11, 1, kItemContact, "last"));
    std::vector<std::string> vLate = ChildNames(list.FindGroup(9));
    ASSERT_EQ(vLate.size(), 2002u);
    EXPECT_EQ(vLate.front(), "333");
    EXPECT_EQ(vLate[2], "10");
    EXPECT_EQ(vLate.back(), "2009");
    EXPECT_EQ(HomelessNames(list), (std::vector<std::string>{"last"}));
}

TEST(SsiTree, PermitEntryOfGroupZeroBecomesARootChildThatFindItemSkips) {
    RemoteList list;
    list.AddItem(Item(0, 0, kItemGroup, ""));
    EXPECT_FALSE(list.AddItem(Item(0, 42, kItemPermit, "555")));
    EXPECT_EQ(ChildNames(list.Root()), (std::vector<std::string>{"555"}));
    EXPECT_EQ(list.FindItem(42), nullptr);
    EXPECT_TRUE(list.Homeless() == nullptr);
}

TEST(SsiTree, GetChildrenListsGroupsOfTheRootAndMembersOfAGroup) {
    RemoteList list;
    list.AddItem(Item(0, 0, kItemGroup, ""));
    list.AddItem(Item(5, 0, kItemGroup, "A"));
    list.AddItem(Item(6, 0, kItemGroup, "B"));
    list.AddItem(Item(0, 40, kItemDeny, "999"));
    list.AddItem(Item(5, 7, kItemContact, "111"));
    list.AddItem(Item(5, 8, kItemPermit, "222"));
    list.AddItem(Item(5, 9, 0x0014, "other-type"));
    list.AddItem(Item(5, 10, kItemDeny, "333"));

    EXPECT_EQ(list.GetChildren(list.Root()), (std::vector<uint16_t>{5, 6}));
    EXPECT_EQ(list.GetChildren(5), (std::vector<uint16_t>{7, 8, 10}));
    EXPECT_TRUE(list.GetChildren(6).empty());                 // a group without children
    EXPECT_TRUE(list.GetChildren(77).empty());                // an unknown group
    EXPECT_TRUE(list.GetChildren(list.FindItem(7)).empty());  // not a group
}

TEST(SsiTree, GenerateIdSkipsTakenItemAndGroupIds) {
    RemoteList list;
    list.AddItem(Item(0, 0, kItemGroup, ""));
    list.AddItem(Item(101, 0, kItemGroup, "G"));
    list.AddItem(Item(101, 102, kItemContact, "111"));
    EXPECT_EQ(list.GenerateID(), 103);
    EXPECT_EQ(list.GenerateID(), 104);

    RemoteList fresh;
    EXPECT_EQ(fresh.GenerateID(), 101);
}

TEST(SsiTree, AddNewGroupFindsAnExistingFolderByName) {
    RemoteList list;
    list.AddItem(Item(0, 0, kItemGroup, ""));
    uint16_t wId = 0;
    EXPECT_TRUE(list.AddNewGroup("ChatList", wId));
    EXPECT_EQ(wId, 101);
    EXPECT_EQ(list.FindGroup("ChatList")->wGroupId, 101);
    uint16_t wAgain = 0;
    EXPECT_FALSE(list.AddNewGroup("ChatList", wAgain));
    EXPECT_EQ(wAgain, 101);
}

}  // namespace
