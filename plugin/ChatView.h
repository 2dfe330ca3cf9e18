// What the scripts see of the chat: its joins and leaves, handed to them through the same
// queue as the chat lines, and the members as they were at the last change; all without
// the bot's own account, which is always a member. The bot's
// threads publish; the host's main thread only copies the published list under a short
// lock of its own and never waits on the roster.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

class ContactsList;

// Takes the roster's recorded membership changes and hands them to the scripts in order,
// then publishes the members as they are now. Safe on any thread that holds no roster lock.
void PublishChatChanges(ContactsList& list);
// The same for the process's roster, when there is one.
void FlushChatChanges();

// The members published last, in roster order.
class MemberView {
public:
    struct Member {
        std::string strName;
        std::string strUIN;
    };

    void Publish(std::vector<Member> vNow);
    std::size_t Count();
    // False for an index out of range.
    bool Get(std::size_t nIndex, Member& out);
    void Clear();

private:
    std::mutex mtxMembers;  // guards vMembers; held only to copy
    std::vector<Member> vMembers;
};

extern MemberView mvChatMembers;
