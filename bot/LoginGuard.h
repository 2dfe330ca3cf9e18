// Limits password guessing by senders that are not in the roster: their wrong /login
// passwords are counted here, in memory and per UIN, since no contact is created for them.
// The table is bounded so that a flood of UINs cannot make it grow without limit.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

// The most recently seen strangers that the guard remembers.
constexpr std::size_t kStrangerTableSize = 1000;

class LoginGuard {
public:
    explicit LoginGuard(std::size_t nCapacity = kStrangerTableSize);

    // True once the UIN has used up its wrong passwords: its /login is then ignored.
    bool IsLocked(std::string_view uin) const;
    // Counts one wrong password; true when this one makes the count reach nLimit.
    bool CountFailure(std::string_view uin, unsigned nLimit);
    // A correct password forgets the UIN.
    void Forget(std::string_view uin);
    void Clear();

    std::size_t Size() const { return lstEntries.size(); }
    std::size_t Capacity() const { return nCapacity; }

private:
    struct Entry {
        std::string strUIN;
        unsigned nFailures;
        bool fLocked;
    };
    using EntryList = std::list<Entry>;

    // Most recently touched first; the last entry is the one dropped when the table is full.
    EntryList lstEntries;
    std::unordered_map<std::string_view, EntryList::iterator> mapByUIN;
    std::size_t nCapacity;
};

// The interpreter's guard; used under the bot lock (bot/BotLock.h).
extern LoginGuard lgStrangers;
