// Accounts file, server-side lists and the state file of the local OSCAR server.
#include "tools/devserver/Accounts.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "tools/devserver/Codec.h"

namespace devserver {

namespace {

// Holds the accounts in memory by UIN, each with its server-side list of groups and contacts. The
// accounts file supplies the accounts, and the state file then replaces their saved lists, so
// accounts must be loaded first: state for an unknown UIN is ignored. Put gives each stored
// account a root group, and the item methods stamp the time of each successful change. SaveState
// writes the lists and authorisation flags in the form LoadState reads.
constexpr char kStateMagic[] = "vorbel-devserver-state 1";

// Writes two digits per byte, so 0x4A becomes "4a". An empty string becomes "-", because an empty
// field would vanish when LoadState splits the line at spaces. Reading bytes as unsigned keeps the
// table index from going negative for values above 0x7F.
std::string ToHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out.empty() ? "-" : out;
}

// Reverses ToHex and also accepts capital digits. For "4a" the value goes from 4 to 4 * 16 + 10 =
// 74. An odd length or a foreign character fails, and out may then hold the bytes decoded so far.
bool FromHex(const std::string& hex, std::string& out) {
    out.clear();
    if (hex == "-") return true;
    if (hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            char c = hex[i + k];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out += static_cast<char>(v);
    }
    return true;
}

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

void Touch(Account& a) { a.listChanged = static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace

// Accepts 1 to 15 ASCII digits. The value stays a string, so leading zeros count: "0123" and "123"
// are different UINs.
bool IsUin(const std::string& s) {
    if (s.empty() || s.size() > 15) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The nick is stored inside the item's data as a TLV. The first one found wins, and an item
// without one gives an empty string.
std::string SsiItem::Nick() const {
    Reader r(data);
    for (const Tlv& t : ReadTlvs(r))
        if (t.type == kTlvNick) return t.value;
    return std::string();
}

SsiItem ReadSsiItem(Reader& r) {
    SsiItem item;
    // These statements follow the order of the fields in the data: name with a 16-bit length,
    // group, id, type, then data with a 16-bit length. Swapping any two would misread everything
    // after them.
    item.name = r.Bytes(r.U16());
    item.group = r.U16();
    item.id = r.U16();
    item.type = r.U16();
    item.data = r.Bytes(r.U16());
    return item;
}

SsiItem MakeContact(const std::string& uin, uint16_t group, uint16_t id, const std::string& nick) {
    SsiItem item;
    item.name = uin;
    item.group = group;
    item.id = id;
    item.type = kSsiContact;
    // Without a nick the data stays empty, and Nick() then returns an empty string.
    if (!nick.empty()) item.data = Writer().Tlv(kTlvNick, nick).Take();
    return item;
}

// A group carries its number in the group field and always has item id 0. Its members are packed
// as 16-bit ids in one TLV, so three members take six bytes. The root group is group 0 with an
// empty name.
SsiItem MakeGroup(const std::string& name, uint16_t group, const std::vector<uint16_t>& members) {
    SsiItem item;
    item.name = name;
    item.group = group;
    item.id = 0;
    item.type = kSsiGroup;
    Writer ids;
    for (uint16_t m : members) ids.U16(m);
    item.data = Writer().Tlv(kTlvMembers, ids.str()).Take();
    return item;
}

bool AccountStore::LoadAccountsFile(const std::string& path, std::string& error) {
    std::string text;
    if (!ReadFile(path, text)) {
        error = "cannot read the accounts file " + path;
        return false;
    }
    if (!ParseAccounts(text, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool AccountStore::ParseAccounts(const std::string& text, std::string& error) {
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    // New accounts are collected here and stored only after the last line has passed, so an error
    // on any line leaves the store as it was.
    std::map<std::string, Account> parsed;
    while (std::getline(in, line)) {
        ++lineNo;
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        std::istringstream words(t);
        Account a;
        words >> a.uin >> a.password;
        std::string nick;
        // The nick is the rest of the line and may contain spaces: "1001 secret Big Bob" gives the
        // nick "Big Bob". The password ends at the first space.
        std::getline(words, nick);
        a.nick = Trim(nick);
        if (!IsUin(a.uin) || a.password.empty()) {
            error = "line " + std::to_string(lineNo) + ": expected \"UIN password nick\"";
            return false;
        }
        // Checks this text and the accounts already stored, so loading the same file twice is
        // refused as well.
        if (parsed.count(a.uin) || accounts_.count(a.uin)) {
            error = "line " + std::to_string(lineNo) + ": UIN " + a.uin + " appears twice";
            return false;
        }
        if (a.nick.empty()) a.nick = a.uin;
        parsed[a.uin] = a;
    }
    for (auto& kv : parsed) Put(kv.second);
    return true;
}

// Works on a copy and replaces any account with the same UIN. A missing root group is inserted at
// the front of the list, and a change time of zero is filled in, while an existing time is kept.
void AccountStore::Put(const Account& account) {
    Account a = account;
    bool hasRoot = false;
    for (const SsiItem& i : a.list)
        if (i.type == kSsiGroup && i.group == 0 && i.id == 0) hasRoot = true;
    if (!hasRoot) a.list.insert(a.list.begin(), MakeGroup("", 0, {}));
    if (!a.listChanged) Touch(a);
    accounts_[a.uin] = a;
}

// The pointer leads to the stored account itself, so changes through it take effect directly. An
// unknown UIN gives null.
Account* AccountStore::Find(const std::string& uin) {
    auto it = accounts_.find(uin);
    return it == accounts_.end() ? nullptr : &it->second;
}

const Account* AccountStore::Find(const std::string& uin) const {
    auto it = accounts_.find(uin);
    return it == accounts_.end() ? nullptr : &it->second;
}

SsiResult AccountStore::AddItem(Account& owner, const SsiItem& item) {
    if (item.type == kSsiContact && !IsUin(item.name)) return kSsiInvalid;
    if (item.type == kSsiGroup && item.id != 0) return kSsiInvalid;
    for (const SsiItem& i : owner.list) {
        // Groups and other items are numbered separately: group 5 with id 0 does not clash with a
        // contact that has group 5 and id 0, but two contacts with equal numbers do.
        if (i.group == item.group && i.id == item.id &&
            (i.type == kSsiGroup) == (item.type == kSsiGroup))
            return kSsiExists;
        // The same contact under a new id is refused within one group but allowed in another.
        // Groups are exempt, so two groups may share a name.
        if (i.type == item.type && item.type != kSsiGroup && i.name == item.name &&
            i.group == item.group)
            return kSsiExists;
    }
    // The root group counts towards the limit. Duplicates are tested first, so adding one to a
    // full list still reports kSsiExists.
    if (owner.list.size() >= kSsiMaxItems) return kSsiLimit;
    owner.list.push_back(item);
    Touch(owner);
    return kSsiOk;
}

// Group, id and type together find the item, and the new one replaces it whole, name included. An
// item cannot change its group this way, because the new group would no longer match.
SsiResult AccountStore::UpdateItem(Account& owner, const SsiItem& item) {
    for (SsiItem& i : owner.list) {
        if (i.group == item.group && i.id == item.id && i.type == item.type) {
            i = item;
            Touch(owner);
            return kSsiOk;
        }
    }
    return kSsiNotFound;
}

SsiResult AccountStore::DeleteItem(Account& owner, const SsiItem& item) {
    for (size_t k = 0; k < owner.list.size(); ++k) {
        const SsiItem& i = owner.list[k];
        if (i.group == item.group && i.id == item.id && i.type == item.type) {
            // Returns straight after erasing, since the reference i is no longer valid. Only this
            // one item goes: deleting a group leaves its contacts in the list.
            owner.list.erase(owner.list.begin() + static_cast<long>(k));
            Touch(owner);
            return kSsiOk;
        }
    }
    return kSsiNotFound;
}

bool AccountStore::ListsContact(const Account& owner, const std::string& uin) {
    for (const SsiItem& i : owner.list)
        if (i.type == kSsiContact && i.name == uin) return true;
    return false;
}

// Finds the accounts that have this UIN as a contact by scanning every list. The account itself is
// left out even if it lists its own number.
std::vector<std::string> AccountStore::Watchers(const std::string& uin) const {
    std::vector<std::string> out;
    for (const auto& kv : accounts_)
        if (kv.first != uin && ListsContact(kv.second, uin)) out.push_back(kv.first);
    return out;
}

// The state file: a magic line, then one line per item:
//   item OWNER GROUP ID TYPE NAME-HEX DATA-HEX
// and "auth OWNER on" for accounts that require authorisation. Hex keeps CP1251 names
// and binary TLVs intact in a line-based file.
bool AccountStore::LoadState(const std::string& path, std::string& error) {
    std::string text;
    // A state file that cannot be opened counts as no saved state, so a first start succeeds with
    // the accounts as they are.
    if (!ReadFile(path, text)) return true;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || Trim(line) != kStateMagic) {
        error = path + ": not a devserver state file";
        return false;
    }
    // Everything is gathered first and applied after the whole file has been read, so a malformed
    // line changes no account.
    std::map<std::string, std::vector<SsiItem>> lists;
    std::map<std::string, bool> auth;
    int lineNo = 1;
    while (std::getline(in, line)) {
        ++lineNo;
        std::istringstream words(line);
        std::string kind, owner;
        words >> kind >> owner;
        if (kind.empty()) continue;
        if (kind == "auth") {
            std::string v;
            words >> v;
            auth[owner] = v == "on";
            continue;
        }
        unsigned group = 0, id = 0, type = 0;
        std::string nameHex, dataHex;
        words >> group >> id >> type >> nameHex >> dataHex;
        SsiItem item;
        // The numbers are read as unsigned and checked before they are narrowed; otherwise 65536
        // would turn into 0. Missing fields set the stream's fail state, and an unknown first word
        // is an error too.
        if (kind != "item" || words.fail() || group > 0xFFFF || id > 0xFFFF || type > 0xFFFF ||
            !FromHex(nameHex, item.name) || !FromHex(dataHex, item.data)) {
            error = path + ": line " + std::to_string(lineNo) + " is malformed";
            return false;
        }
        item.group = static_cast<uint16_t>(group);
        item.id = static_cast<uint16_t>(id);
        item.type = static_cast<uint16_t>(type);
        lists[owner].push_back(item);
    }
    for (auto& kv : lists) {
        Account* a = Find(kv.first);
        if (!a) continue;
        a->list = kv.second;
        // The saved list has replaced the old one entirely, so Put runs again to restore a root
        // group if the file had none.
        Account copy = *a;
        Put(copy);
    }
    // Accounts without an auth line keep the setting they already have.
    for (auto& kv : auth)
        if (Account* a = Find(kv.first)) a->requiresAuth = kv.second;
    return true;
}

bool AccountStore::SaveState(const std::string& path, std::string& error) const {
    std::ostringstream out;
    out << kStateMagic << "\n";
    for (const auto& kv : accounts_) {
        if (kv.second.requiresAuth) out << "auth " << kv.first << " on\n";
        for (const SsiItem& i : kv.second.list)
            out << "item " << kv.first << ' ' << i.group << ' ' << i.id << ' ' << i.type << ' '
                << ToHex(i.name) << ' ' << ToHex(i.data) << "\n";
    }
    // The temporary file lies beside the target, so the rename stays within one file system and
    // swaps the file in one step.
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) {
            error = "cannot write " + tmp;
            return false;
        }
        f << out.str();
        // Flushing before the check brings out errors, such as a full disk, that buffering would
        // hide until the stream closes.
        f.flush();
        if (!f) {
            error = "cannot write " + tmp;
            std::remove(tmp.c_str());
            return false;
        }
    }
    // The stream is already closed by the end of its block. If the rename fails, the previous
    // state file stays in place and the temporary one is removed.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot replace " + path;
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace devserver
