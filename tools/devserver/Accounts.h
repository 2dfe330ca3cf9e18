// Accounts of the local OSCAR server and each account's server-side list (SSI): loaded
// from the accounts file, kept in memory, saved to the optional state file on change.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/devserver/Codec.h"

namespace devserver {

enum SsiType : uint16_t {
    kSsiContact = 0x0000,
    kSsiGroup = 0x0001,
    kSsiPermit = 0x0002,
    kSsiDeny = 0x0003,
};

constexpr uint16_t kTlvNick = 0x0131;
constexpr uint16_t kTlvMembers = 0x00C8;

// One item of a server-side list, in wire form: data holds the additional TLVs.
struct SsiItem {
    std::string name;
    uint16_t group = 0;
    uint16_t id = 0;
    uint16_t type = kSsiContact;
    std::string data;

    // The value of TLV 0x0131, empty when there is none.
    std::string Nick() const;
    bool operator==(const SsiItem& o) const {
        return name == o.name && group == o.group && id == o.id && type == o.type && data == o.data;
    }
};

// A contact item with the nick TLV (data empty when the nick is empty).
// One item as a list SNAC carries it (name, group, id, type, data); a cut item leaves the
// reader failed (r.ok() false).
SsiItem ReadSsiItem(Reader& r);
SsiItem MakeContact(const std::string& uin, uint16_t group, uint16_t id, const std::string& nick);
SsiItem MakeGroup(const std::string& name, uint16_t group, const std::vector<uint16_t>& members);

struct Account {
    std::string uin;
    std::string password;
    std::string nick;  // CP1251
    bool requiresAuth = false;
    std::vector<SsiItem> list;
    uint32_t listChanged = 0;  // seconds since the epoch, sent after the list
};

// Results of list edits, as 0x0013/0x000E carries them.
enum SsiResult : uint16_t {
    kSsiOk = 0x0000,
    kSsiNotFound = 0x0002,
    kSsiExists = 0x0003,
    kSsiInvalid = 0x000A,
    kSsiLimit = 0x000C,
    kSsiNeedsAuth = 0x000E,
};

constexpr size_t kSsiMaxItems = 1000;

class AccountStore {
public:
    // Lines "UIN password nick..." (the nick is the rest of the line, CP1251 allowed);
    // blank lines and lines starting with '#' are skipped. False with a message naming
    // the line on a malformed line or a repeated UIN.
    bool LoadAccountsFile(const std::string& path, std::string& error);
    bool ParseAccounts(const std::string& text, std::string& error);

    // The state file holds every account's list; loading replaces the lists of the
    // accounts it names. A missing file is not an error (the lists start as they are).
    bool LoadState(const std::string& path, std::string& error);
    bool SaveState(const std::string& path, std::string& error) const;

    // Adds or replaces an account; an account without a list gets the master group.
    void Put(const Account& account);
    Account* Find(const std::string& uin);
    const Account* Find(const std::string& uin) const;
    const std::map<std::string, Account>& All() const { return accounts_; }

    // List edits on one account; each returns the wire result code.
    SsiResult AddItem(Account& owner, const SsiItem& item);
    SsiResult UpdateItem(Account& owner, const SsiItem& item);
    SsiResult DeleteItem(Account& owner, const SsiItem& item);

    // Accounts whose list holds a contact item named uin.
    std::vector<std::string> Watchers(const std::string& uin) const;
    static bool ListsContact(const Account& owner, const std::string& uin);

private:
    std::map<std::string, Account> accounts_;
};

bool IsUin(const std::string& s);

}  // namespace devserver
