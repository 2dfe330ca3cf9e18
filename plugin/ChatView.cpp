// The scripts' view of the chat. One publisher at a time takes the roster's changes and
// posts them, so two threads that both saw changes cannot post them out of order.
#include "plugin/ChatView.h"

#include <utility>

#include "bot/BotHooks.h"
#include "bot/Contacts.h"
#include "bot/Interpreter.h"
#include "plugin/HandOff.h"

MemberView mvChatMembers;

namespace {

// Lock order: taken before the roster's lock and the hand-off queue's, never inside them.
std::mutex mtxPublish;

}  // namespace

void PublishChatChanges(ContactsList& list) {
    std::lock_guard<std::mutex> lk(mtxPublish);
    std::vector<ChatChange> vChanges;
    std::vector<ChatMember> vMembers;
    bool fMembers = list.TakeChatChanges(vChanges, vMembers);
    // The bot's own account is always in its chat (nobody can take it out): the scripts see
    // the people in it.
    String strOwnUIN = OwnUIN();
    for (const ChatChange& change : vChanges) {
        if (change.strUIN == strOwnUIN) {
            continue;
        }
        hoICQMessages.PostEvent(change.fJoin ? kEventJoin : kEventLeave, change.strName.c_str(),
                                change.strUIN.c_str(), change.nReason);
    }
    if (!fMembers) {
        return;
    }
    std::vector<MemberView::Member> vNow;
    vNow.reserve(vMembers.size());
    for (const ChatMember& member : vMembers) {
        if (member.strUIN == strOwnUIN) {
            continue;
        }
        vNow.push_back(MemberView::Member{member.strName.c_str(), member.strUIN.c_str()});
    }
    mvChatMembers.Publish(std::move(vNow));
}

void FlushChatChanges() {
    if (lpclList) {
        PublishChatChanges(*lpclList);
    }
}

void MemberView::Publish(std::vector<Member> vNow) {
    // The old list is freed outside the lock.
    std::lock_guard<std::mutex> lk(mtxMembers);
    vMembers.swap(vNow);
}

std::size_t MemberView::Count() {
    std::lock_guard<std::mutex> lk(mtxMembers);
    return vMembers.size();
}

bool MemberView::Get(std::size_t nIndex, Member& out) {
    std::lock_guard<std::mutex> lk(mtxMembers);
    if (nIndex >= vMembers.size()) {
        return false;
    }
    out = vMembers[nIndex];
    return true;
}

void MemberView::Clear() {
    std::vector<Member> vOld;
    std::lock_guard<std::mutex> lk(mtxMembers);
    vMembers.swap(vOld);
}

namespace {

// The roster's changes of membership come here (bot/BotHooks.h).
const bool fBotPublishesHere = (botHooks.pfnChatChanged = PublishChatChanges, true);

}  // namespace
