// The in-process local OSCAR server fixture: the devserver on ephemeral loopback ports,
// run on its own thread; every call reaches the server's loop through Server::Call.
#include "support/LocalServer.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vorbel {
namespace test {

// State shared by the test's thread and the server's. The server's thread holds only a raw pointer
// to the server, so it must be joined before the server is destroyed; destroying a joinable
// std::thread would also end the process.
struct LocalServer::Impl {
    Options options;
    std::unique_ptr<devserver::Server> server;
    std::thread thread;
    bool started = false;
};

LocalServer::LocalServer() : LocalServer(Options()) {}

// Only builds the server from the options; the ports are opened and the thread is started by
// Start().
LocalServer::LocalServer(Options options) : impl_(new Impl) {
    impl_->options = options;
    devserver::ServerOptions so;
    // Loopback only, so other machines cannot connect to the test's server.
    so.bindAddress = "127.0.0.1";
    so.loginPort = options.loginPort;
    so.bosPort = options.bosPort;
    so.stateFile = options.stateFile;
    so.profile = options.profile;
    so.rateEnforcement = options.rateEnforcement;
    so.manualClock = options.manualClock;
    // The variable only has to exist: even an empty value turns the echo on. The flag is copied
    // into the lambda because the server goes on using that after the constructor has returned.
    bool echo = options.echoLog || std::getenv("VORBEL_DEVSERVER_LOG") != nullptr;
    so.log = [echo](const std::string& line) {
        if (echo) std::fprintf(stderr, "devserver %s\n", line.c_str());
    };
    impl_->server.reset(new devserver::Server(so));
}

LocalServer::~LocalServer() { Stop(); }

// Calling it again while started does nothing and returns true. error may be null.
bool LocalServer::Start(std::string* error) {
    if (impl_->started) return true;
    std::string err;
    // Opened on the caller's thread before the server's own thread exists, so a failure can be
    // returned here and no thread is left to clean up.
    if (!impl_->server->Open(err)) {
        if (error) *error = err;
        return false;
    }
    impl_->started = true;
    devserver::Server* s = impl_->server.get();
    // The lambda captures the server itself rather than this, so it does not touch the fixture's
    // members from the other thread.
    impl_->thread = std::thread([s] { s->Run(); });
    return true;
}

void LocalServer::Stop() {
    if (!impl_->started) return;
    // The order matters: Run() has to be told to return before the join, or the join would wait
    // for a loop that nobody ends. The server object is kept until the fixture is destroyed.
    impl_->server->Stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->started = false;
}

bool LocalServer::Running() const { return impl_->started; }

uint16_t LocalServer::LoginPort() const { return impl_->server->LoginPort(); }
uint16_t LocalServer::BosPort() const { return impl_->server->BosPort(); }

std::string LocalServer::LoginAddress() const {
    // Takes the port from the server, not from the options, so the address is right when the port
    // was picked at opening.
    return LoginHost() + ":" + std::to_string(LoginPort());
}

devserver::Server& LocalServer::Raw() { return *impl_->server; }

// The way onto the server's thread for calls that change it. Callers pass lambdas that capture
// their locals by reference and read the results straight afterwards, so it relies on Call()
// returning only once fn has run.
bool LocalServer::OnLoop(const std::function<void(devserver::Server&)>& fn) {
    devserver::Server& s = *impl_->server;
    s.Call([&] { fn(s); });
    return true;
}

void LocalServer::AddAccount(const std::string& uin, const std::string& password,
                             const std::string& nick) {
    OnLoop([&](devserver::Server& s) {
        devserver::Account a;
        a.uin = uin;
        a.password = password;
        a.nick = nick;
        // Adding a UIN that exists replaces its password and nickname but carries over its contact
        // list and authorization setting, so a test can change the password without building the
        // list again.
        if (const devserver::Account* old = s.Accounts().Find(uin)) {
            a.list = old->list;
            a.requiresAuth = old->requiresAuth;
        }
        s.PutAccount(a);
    });
}

// Changes the stored account in place; an unknown UIN is ignored.
void LocalServer::SetRequiresAuth(const std::string& uin, bool on) {
    OnLoop([&](devserver::Server& s) {
        if (devserver::Account* a = s.Accounts().Find(uin)) a->requiresAuth = on;
    });
}

// Returns a copy made on the loop, which later changes on the server do not affect. An unknown UIN
// and an empty list both give an empty vector.
std::vector<SsiItem> LocalServer::List(const std::string& uin) {
    std::vector<SsiItem> out;
    OnLoop([&](devserver::Server& s) {
        if (const devserver::Account* a = s.Accounts().Find(uin)) out = a->list;
    });
    return out;
}

void LocalServer::SetList(const std::string& uin, const std::vector<SsiItem>& items) {
    OnLoop([&](devserver::Server& s) {
        if (const devserver::Account* a = s.Accounts().Find(uin)) {
            // Edits a copy and hands it in whole through PutAccount, so the password, nickname and
            // other fields stay as they were.
            devserver::Account copy = *a;
            copy.list = items;
            copy.listChanged = 0;
            s.PutAccount(copy);
        }
    });
}

void LocalServer::AddContact(const std::string& owner, const std::string& contactUin,
                             const std::string& nick, const std::string& group) {
    OnLoop([&](devserver::Server& s) {
        devserver::Account* a = s.Accounts().Find(owner);
        if (!a) return;
        // maxId covers group and item ids together, so a new id clashes with neither. With group 5
        // and a contact of id 9 it is 9: a missing group becomes 10 and the contact 11, while in
        // the existing group the contact becomes 10.
        uint16_t groupId = 0, maxId = 0;
        for (const SsiItem& i : a->list) {
            if (i.type == devserver::kSsiGroup && i.group != 0 && i.name == group)
                groupId = i.group;
            if (i.group > maxId) maxId = i.group;
            if (i.id > maxId) maxId = i.id;
        }
        // 0 means that no group of that name was found, which is why the scan passes over items
        // whose group is 0.
        if (!groupId) {
            groupId = static_cast<uint16_t>(maxId + 1);
            // Moves past the id just given to the group, or the contact would get the same one.
            ++maxId;
            s.Accounts().AddItem(*a, devserver::MakeGroup(group, groupId, {}));
        }
        uint16_t itemId = static_cast<uint16_t>(maxId + 1);
        s.Accounts().AddItem(*a, devserver::MakeContact(contactUin, groupId, itemId, nick));
        // The group item lists its members' ids, so it is rebuilt once the contact is in the list;
        // without this the new contact would be missing from it. Assigning to i keeps the list's
        // size, so the loops stay valid.
        for (SsiItem& i : a->list)
            if (i.type == devserver::kSsiGroup && i.group == groupId) {
                std::vector<uint16_t> members;
                for (const SsiItem& m : a->list)
                    if (m.type != devserver::kSsiGroup && m.group == groupId)
                        members.push_back(m.id);
                i = devserver::MakeGroup(i.name, groupId, members);
            }
        // a points into the store that PutAccount updates, so a separate copy is passed, not the
        // stored entry itself.
        devserver::Account copy = *a;
        s.PutAccount(copy);
    });
}

void LocalServer::SetProfile(const RateProfile& profile) {
    OnLoop([&](devserver::Server& s) { s.SetProfile(profile); });
}

void LocalServer::SetRateEnforcement(bool on) {
    OnLoop([&](devserver::Server& s) { s.SetRateEnforcement(on); });
}

// Puts everything the default profile rates into one class with id 1, so all those SNACs count
// against the same limits. The numbers are used as given; the caller keeps clear, alert, limit and
// disconnect in a sensible order.
RateProfile LocalServer::SingleClassProfile(uint32_t window, uint32_t clear, uint32_t alert,
                                            uint32_t limit, uint32_t disconnect, uint32_t max) {
    RateProfile p = RateProfile::Default();
    RateClass one;
    one.id = 1;
    one.window = window;
    one.clear = clear;
    one.alert = alert;
    one.limit = limit;
    one.disconnect = disconnect;
    one.max = max;
    // Members are gathered from the default classes before the assignment below replaces them.
    for (const RateClass& c : p.classes)
        one.members.insert(one.members.end(), c.members.begin(), c.members.end());
    p.classes = {one};
    p.name = "single-class";
    return p;
}

void LocalServer::AdvanceClock(uint64_t ms) {
    OnLoop([&](devserver::Server& s) { s.AdvanceClock(ms); });
}

bool LocalServer::DropSession(const std::string& uin) {
    // Written on the server's thread and read here after OnLoop returns; the other calls that
    // return a bool work the same way.
    bool ok = false;
    OnLoop([&](devserver::Server& s) { ok = s.DropSession(uin); });
    return ok;
}

bool LocalServer::SignOff(const std::string& uin, uint16_t code) {
    bool ok = false;
    OnLoop([&](devserver::Server& s) { ok = s.SignOff(uin, code); });
    return ok;
}

void LocalServer::SetSilent(bool on, const std::string& uin) {
    OnLoop([&](devserver::Server& s) { s.SetSilent(on, uin); });
}

bool LocalServer::SetRefuse(bool on, Service service) {
    bool ok = false;
    OnLoop([&](devserver::Server& s) { ok = s.SetRefuse(on, service); });
    return ok;
}

// Replaces the whole set of faults, including a delay or split set earlier; SetDelay and SetSplit
// change only their own fields.
void LocalServer::SetOutputFaults(const OutputFaults& faults) {
    OnLoop([&](devserver::Server& s) { s.SetOutputFaults(faults); });
}

void LocalServer::SetDelay(uint32_t ms) {
    OnLoop([&](devserver::Server& s) {
        // Reading, changing and storing happen in one call on the loop, so no other call can come
        // between. After SetSplit(3, 20), SetDelay(100) leaves the split in force.
        OutputFaults f = s.GetOutputFaults();
        f.delayMs = ms;
        s.SetOutputFaults(f);
    });
}

void LocalServer::SetSplit(uint32_t pieceBytes, uint32_t pauseMs) {
    OnLoop([&](devserver::Server& s) {
        // As in SetDelay, the current faults are read first so that a delay already set is kept.
        OutputFaults f = s.GetOutputFaults();
        f.splitBytes = pieceBytes;
        f.splitPauseMs = pauseMs;
        s.SetOutputFaults(f);
    });
}

bool LocalServer::SendBadMarker(const std::string& uin) {
    bool ok = false;
    OnLoop([&](devserver::Server& s) { ok = s.SendBadMarker(uin); });
    return ok;
}

bool LocalServer::SendTruncatedSnac(const std::string& uin, size_t bytes) {
    bool ok = false;
    OnLoop([&](devserver::Server& s) { ok = s.SendTruncatedSnac(uin, bytes); });
    return ok;
}

bool LocalServer::SendGarbage(const std::string& uin, size_t bytes) {
    bool ok = false;
    OnLoop([&](devserver::Server& s) { ok = s.SendGarbage(uin, bytes); });
    return ok;
}

void LocalServer::SetLoginError(uint16_t code, const std::string& uin) {
    OnLoop([&](devserver::Server& s) { s.SetLoginError(code, uin); });
}

void LocalServer::SetLoginScreenName(const std::string& uin, const std::string& name) {
    OnLoop([&](devserver::Server& s) { s.SetLoginScreenName(uin, name); });
}

bool LocalServer::SendRateNotice(const std::string& uin, uint16_t code, uint16_t classId,
                                 int64_t level) {
    bool ok = false;
    OnLoop([&](devserver::Server& s) { ok = s.SendRateNotice(uin, code, classId, level); });
    return ok;
}

bool LocalServer::SendServerPause(const std::string& uin) {
    bool ok = false;
    OnLoop([&](devserver::Server& s) { ok = s.SendServerPause(uin); });
    return ok;
}

bool LocalServer::SendSystemMessage(const std::string& from, const std::string& to, uint8_t type,
                                    const std::string& text) {
    bool ok = false;
    OnLoop([&](devserver::Server& s) { ok = s.SendSystemMessage(from, to, type, text); });
    return ok;
}

bool LocalServer::SendSnac(const std::string& uin, uint16_t family, uint16_t subtype,
                           uint32_t requestId, const std::string& body) {
    bool ok = false;
    OnLoop([&](devserver::Server& s) { ok = s.SendSnac(uin, family, subtype, requestId, body); });
    return ok;
}

std::string LocalServer::Control(const std::string& line) {
    std::string reply;
    OnLoop([&](devserver::Server& s) { reply = s.Control(line); });
    return reply;
}

bool LocalServer::IsOnline(const std::string& uin) const {
    // Asked directly from the caller's thread, without going through OnLoop.
    return impl_->server->IsOnlineSafe(uin);
}

bool LocalServer::WaitOnline(const std::string& uin, int timeoutMs) const {
    // Tests the present state, not a change: a UIN that is already online satisfies it at once. To
    // see a reconnect, wait for the UIN to go offline first.
    return WaitUntil([&] { return IsOnline(uin); }, timeoutMs);
}

bool LocalServer::WaitOffline(const std::string& uin, int timeoutMs) const {
    return WaitUntil([&] { return !IsOnline(uin); }, timeoutMs);
}

Counters LocalServer::GetCounters(const std::string& uin) const {
    return impl_->server->GetCounters(uin);
}

std::vector<ReceivedFrame> LocalServer::Received() const { return impl_->server->Received(); }

std::vector<ReceivedFrame> LocalServer::Sent() const { return impl_->server->Sent(); }

void LocalServer::ClearReceived() { impl_->server->ClearReceived(); }

// Works on a snapshot of the received frames and keeps their order. Frames of the login
// connection, of other UINs and of other channels are left out, as are those that do not decode as
// a SNAC.
std::vector<LocalServer::SnacRecord> LocalServer::SnacsFrom(const std::string& uin) const {
    std::vector<SnacRecord> out;
    for (const ReceivedFrame& f : Received()) {
        if (!f.bos || f.uin != uin || f.channel != devserver::kChannelSnac) continue;
        devserver::Snac s;
        if (!devserver::DecodeSnac(f.data, s)) continue;
        out.push_back(SnacRecord{s.family, s.subtype, s.requestId, s.body});
    }
    return out;
}

bool LocalServer::WaitForSnac(const std::string& uin, uint16_t family, uint16_t subtype,
                              int timeoutMs, size_t count) const {
    const devserver::Server& s = *impl_->server;
    // Waits for a total of at least count, so SNACs already counted before the call are included;
    // a count of 0 is met at once.
    return WaitUntil([&] { return s.SnacCount(uin, family, subtype) >= count; }, timeoutMs);
}

std::vector<std::string> LocalServer::LogLines() const { return impl_->server->LogLines(); }

// Matches part of any line, including lines logged before the call, so the text should be one that
// only the awaited event writes.
bool LocalServer::WaitForLog(const std::string& text, int timeoutMs) const {
    return WaitUntil(
        [&] {
            // The lines are fetched again at each check, so those logged during the wait are seen.
            for (const std::string& l : LogLines())
                if (l.find(text) != std::string::npos) return true;
            return false;
        },
        timeoutMs);
}

// The other waits end here as well, so the server alone decides how a condition is rechecked and
// when it times out.
bool LocalServer::WaitUntil(const std::function<bool()>& pred, int timeoutMs) const {
    return impl_->server->WaitUntil(pred, timeoutMs);
}

}  // namespace test
}  // namespace vorbel
