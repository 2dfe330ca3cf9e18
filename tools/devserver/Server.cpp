// The local OSCAR server's event loop: listeners, connections with bounded buffers,
// frame output with the delay/split faults, the thread-safe bridge (Post/Call), the
// counters, the frame record and the log.
#include "tools/devserver/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tools/devserver/ServerConn.h"

namespace devserver {

namespace {

constexpr size_t kReadChunk = 65536;
constexpr int kReadsPerEvent = 4;          // then other connections get their turn
constexpr size_t kMaxOutBytes = 8u << 20;  // a client that reads nothing is dropped
constexpr size_t kMaxConnections = 1000;
constexpr size_t kMaxReceived = 100000;        // frames in each record ...
constexpr size_t kMaxRecordBytes = 32u << 20;  // ... and their bytes
constexpr size_t kMaxLogLines = 20000;
constexpr size_t kMaxControlLine = 4096;
constexpr uint64_t kLingerMs = 250;       // after a sign-off frame, before the close
constexpr uint64_t kHandshakeMs = 60000;  // login reply or BOS sign-on must happen within

// Also marks the descriptor close-on-exec. The event loop relies on non-blocking mode, since it
// reads and accepts until the call would block; a blocking descriptor would stall all connections.
bool SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
           fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Local wall-clock time for the log, such as "14:03:07.042".
std::string ClockText() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

const char* ServiceName(Service s) { return s == Service::kLogin ? "login" : "bos"; }

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {
    // The clock value is the fallback seed, and bytes from /dev/urandom are mixed in when they can
    // be read.
    uint32_t seed = static_cast<uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        uint32_t v = 0;
        if (read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) seed ^= v;
        close(fd);
    }
    // The state must not be 0, because the shifts and XORs in Random would then return 0 for ever.
    randomState_ = seed ? seed : 0x9E3779B9u;
}

// Run() must have returned before this, because nothing here waits for the loop thread. The
// control descriptors are left open: AttachControl only borrows them.
Server::~Server() {
    for (auto& c : conns_)
        if (c->fd >= 0) close(c->fd);
    CloseListener(Service::kLogin);
    CloseListener(Service::kBos);
    if (wakeRead_ >= 0) close(wakeRead_);
    if (wakeWrite_ >= 0) close(wakeWrite_);
}

// A 32-bit xorshift step: state 1 becomes 270369. The state changes without a lock. It is
// predictable from its output, so cookies and MD5 keys come from CookieBytes instead.
uint32_t Server::Random() {
    uint32_t x = randomState_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    randomState_ = x;
    return x;
}

std::string Server::RandomBytes(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(Random() >> 11);
    return out;
}

// Reads from the kernel until n bytes are there, since getrandom may return fewer than asked for.
// An error ends the loop and RandomBytes fills the rest.
std::string Server::CookieBytes(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(&out[got], n - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    // Without the kernel's generator the cookie is still unique, only guessable.
    if (got < n) out.replace(got, n - got, RandomBytes(n - got));
    return out;
}

// Monotonic, so setting the system clock does not disturb delays, lingering or the handshake
// limit.
uint64_t Server::NowMs() const {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// The manual clock drives the rate levels alone; send delays and timeouts stay on NowMs.
uint64_t Server::RateNowMs() const { return options_.manualClock ? manualNowMs_ : NowMs(); }

// Takes eventMutex_ itself, so it must not be called with that mutex held. The log callback runs
// before the lock is taken and may therefore read the server's records.
void Server::Log(const std::string& line) {
    // One event, one line: control bytes from clients' texts are shown, not obeyed.
    std::string full = ClockText() + " ";
    for (char ch : line) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (u == '\n')
            full += "\\n";
        else if (u == '\r')
            full += "\\r";
        else
            full += u < 0x20 || u == 0x7F ? '?' : ch;
    }
    if (options_.log)
        options_.log(full);
    else
        std::fprintf(stderr, "devserver %s\n", full.c_str());
    std::lock_guard<std::mutex> lock(eventMutex_);
    logLines_.push_back(full);
    if (logLines_.size() > kMaxLogLines) logLines_.pop_front();
    ++eventSeq_;
    eventCv_.notify_all();
}

void Server::NoteEvent() {
    std::lock_guard<std::mutex> lock(eventMutex_);
    ++eventSeq_;
    eventCv_.notify_all();
}

// The pointer to member selects the counter, as in Count(uin, &Counters::logins). The first count
// for a UIN creates its entry with the rest at their defaults.
void Server::Count(const std::string& uin, uint64_t Counters::*field) {
    std::lock_guard<std::mutex> lock(eventMutex_);
    ++(counters_[uin].*field);
    ++eventSeq_;
    eventCv_.notify_all();
}

// The caller holds eventMutex_. The byte total must equal the sum of the stored frames, so the
// size is added before the move and subtracted before the pop. The newest frame is kept even if it
// alone exceeds the byte limit.
void Server::AppendBounded(std::deque<ReceivedFrame>& record, size_t& bytes, ReceivedFrame r) {
    bytes += r.data.size();
    record.push_back(std::move(r));
    while (record.size() > kMaxReceived || (bytes > kMaxRecordBytes && record.size() > 1)) {
        bytes -= record.front().data.size();
        record.pop_front();
    }
}

void Server::Record(const Conn& c, const Frame& f) {
    std::lock_guard<std::mutex> lock(eventMutex_);
    ReceivedFrame r;
    r.uin = c.uin;
    r.bos = c.service == Service::kBos;
    r.channel = f.channel;
    r.data = f.data;
    // Counts SNACs of the BOS service by UIN and type. The first four bytes are family and
    // subtype, so 0x0004/0x0006 gets the key 0x00040006. The counts remain when old frames drop
    // out of the record.
    if (r.bos && r.channel == kChannelSnac && r.data.size() >= 4) {
        Reader h(r.data);
        uint32_t key = uint32_t(h.U16()) << 16;
        key |= h.U16();
        ++snacCounts_[std::make_pair(r.uin, key)];
    }
    AppendBounded(received_, receivedBytes_, std::move(r));
    ++eventSeq_;
    eventCv_.notify_all();
}

// Maintains a copy of the online state under eventMutex_, so that other threads need not walk
// conns_, which the loop changes without a lock.
void Server::SetOnlineSafe(const std::string& uin, bool online) {
    std::lock_guard<std::mutex> lock(eventMutex_);
    if (online)
        onlineSafe_.insert(uin);
    else
        onlineSafe_.erase(uin);
    ++eventSeq_;
    eventCv_.notify_all();
}

bool Server::OpenListener(Service service, std::string& error) {
    int& fd = service == Service::kLogin ? loginListen_ : bosListen_;
    uint16_t& port = service == Service::kLogin ? loginPort_ : bosPort_;
    // A port used before is asked for again, so a listener that was closed and reopened keeps the
    // address clients already know. The first time the options decide, and port 0 leaves the
    // choice to the kernel.
    uint16_t wanted = port ? port
                           : (service == Service::kLogin ? options_.loginPort : options_.bosPort);
    if (fd >= 0) return true;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    // Allows binding again while connections of an earlier run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wanted);
    if (inet_pton(AF_INET, options_.bindAddress.c_str(), &addr.sin_addr) != 1) {
        error = "not an IPv4 address: " + options_.bindAddress;
        close(fd);
        fd = -1;
        return false;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 64) != 0 || !SetNonBlocking(fd)) {
        // The message is built before close, which could overwrite errno.
        error = std::string(ServiceName(service)) + " service on " + options_.bindAddress + ":" +
                std::to_string(wanted) + ": " + std::strerror(errno);
        close(fd);
        fd = -1;
        return false;
    }
    // Reads back the port actually bound, which matters when 0 was asked for.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return true;
}

// The port stays stored for the next OpenListener. The descriptor becomes -1, which poll skips in
// Run.
void Server::CloseListener(Service service) {
    int& fd = service == Service::kLogin ? loginListen_ : bosListen_;
    if (fd >= 0) close(fd);
    fd = -1;
}

// Must succeed before Run. The wake pipe comes first, then the saved lists, then the listeners, so
// no client can connect before the state is loaded. Posting is enabled last, when there is a pipe
// to write to.
bool Server::Open(std::string& error) {
    int fds[2];
    if (pipe(fds) != 0 || !SetNonBlocking(fds[0]) || !SetNonBlocking(fds[1])) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    if (!options_.stateFile.empty() && !accounts_.LoadState(options_.stateFile, error))
        return false;
    stateLoaded_ = true;
    if (!OpenListener(Service::kLogin, error) || !OpenListener(Service::kBos, error)) return false;
    if (options_.advertisedHost.empty())
        options_.advertisedHost = options_.bindAddress == "0.0.0.0" ? std::string("127.0.0.1")
                                                                    : options_.bindAddress;
    {
        std::lock_guard<std::mutex> lock(postMutex_);
        accepting_ = true;
    }
    Log("login service on " + options_.bindAddress + ":" + std::to_string(loginPort_) +
        ", bos service on " + options_.bindAddress + ":" + std::to_string(bosPort_) +
        ", rate profile " + options_.profile.name +
        (options_.rateEnforcement ? "" : " (not enforced)") + ", " +
        std::to_string(accounts_.All().size()) + " accounts");
    return true;
}

// The flag is set before the byte is written, so the loop wakes from poll and finds it, instead of
// sleeping for up to a second.
void Server::Stop() {
    stopRequested_ = true;
    if (wakeWrite_ >= 0) {
        char b = 1;
        ssize_t ignored = write(wakeWrite_, &b, 1);
        (void)ignored;
    }
}

// Queues fn for the loop thread and wakes it. While the loop does not accept work, before Open()
// and after Run() has ended, fn runs in the caller's thread, outside the lock so that it may post
// again.
void Server::Post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(postMutex_);
        if (accepting_) {
            posted_.push_back(std::move(fn));
            char b = 0;
            ssize_t ignored = write(wakeWrite_, &b, 1);
            (void)ignored;
            return;
        }
    }
    fn();
}

// Runs fn on the loop thread and waits for it to finish. On the loop thread itself fn is called
// directly, because waiting there would block the very thread that has to run it. Between Open()
// and Run() the call waits until the loop starts.
void Server::Call(const std::function<void()>& fn) {
    if (inLoop_ && pthread_equal(loopThread_, pthread_self())) {
        fn();
        return;
    }
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared between both threads, so the mutex and condition variable outlive whichever side
    // finishes first.
    auto done = std::make_shared<Done>();
    Post([fn, done] {
        fn();
        std::lock_guard<std::mutex> lock(done->m);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->m);
    done->cv.wait(lock, [&] { return done->done; });
}

void Server::DrainPosted() {
    char buf[256];
    // The pipe is emptied before the queue. The other way round, a function posted between the two
    // steps would lose its wake-up byte and wait for the next event.
    while (read(wakeRead_, buf, sizeof buf) > 0) {
    }
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(postMutex_);
            if (posted_.empty()) return;
            fn = std::move(posted_.front());
            posted_.pop_front();
        }
        // Called without postMutex_, so the function may post more work, which this same loop then
        // picks up.
        fn();
    }
}

void Server::AttachControl(int fd, int replyFd) {
    controlFd_ = fd;
    controlReplyFd_ = replyFd;
    SetNonBlocking(fd);
}

// Collects input until a newline completes a command, and writes each reply before taking the next
// line. Several commands in one read are handled in order, and a partial line waits in
// controlBuf_.
void Server::ReadControl() {
    char buf[1024];
    for (;;) {
        ssize_t n = read(controlFd_, buf, sizeof buf);
        if (n == 0) {
            controlFd_ = -1;  // end of input: the server keeps running
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) controlFd_ = -1;
            return;
        }
        controlBuf_.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = controlBuf_.find('\n')) != std::string::npos) {
            std::string line = controlBuf_.substr(0, nl);
            controlBuf_.erase(0, nl + 1);
            std::string reply = Control(line);
            // Ends a non-empty reply with a newline, so the reader can tell where it stops.
            if (!reply.empty() && reply.back() != '\n') reply += '\n';
            size_t off = 0;
            while (off < reply.size()) {
                ssize_t w = write(controlReplyFd_, reply.data() + off, reply.size() - off);
                if (w <= 0) break;
                off += static_cast<size_t>(w);
            }
        }
        // What is left here is a line without its newline; beyond the limit it is thrown away so
        // the buffer cannot grow without end.
        if (controlBuf_.size() > kMaxControlLine) controlBuf_.clear();
    }
}

void Server::Accept(Service service) {
    int lfd = service == Service::kLogin ? loginListen_ : bosListen_;
    // Takes the whole backlog: the listener is non-blocking, so accept fails once it is empty.
    for (;;) {
        struct sockaddr_in addr;
        socklen_t len = sizeof addr;
        int fd = accept(lfd, reinterpret_cast<struct sockaddr*>(&addr), &len);
        if (fd < 0) return;
        // Closed connections not yet removed by ReapClosed still count towards the limit.
        if (conns_.size() >= kMaxConnections || !SetNonBlocking(fd)) {
            close(fd);
            Log(std::string(ServiceName(service)) + ": connection refused, too many connections");
            continue;
        }
        int one = 1;
        // Sends small writes at once; otherwise the kernel could join the pieces made by the split
        // setting.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->service = service;
        c->id = ++nextConnId_;
        c->sequence = static_cast<uint16_t>(Random());
        c->openedMs = NowMs();
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
        c->peer = std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
        // Taken before the move, which leaves c empty. The Conn lives on the heap, so the
        // reference holds even when conns_ grows.
        Conn& ref = *c;
        conns_.push_back(std::move(c));
        Log(std::string(ServiceName(service)) + " #" + std::to_string(ref.id) +
            ": connection from " + ref.peer);
        // The server speaks first, with a channel-1 frame that holds the version number 1.
        SendFrame(ref, kChannelSignOn, Writer().U32(1).Take());
    }
}

// A silent connection stays open, but ReadFrom discards its input and SendFrame drops its output.
bool Server::IsSilent(const Conn& c) const {
    return c.stalled || silentAll_ || (!c.uin.empty() && silentUins_.count(c.uin));
}

void Server::QueueBytes(Conn& c, const std::string& bytes) {
    if (c.dead) return;
    uint64_t now = NowMs();
    uint64_t at = now + faults_.delayMs;
    // Never earlier than the piece queued before it, so bytes keep their order when the delay is
    // lowered while output is waiting.
    if (!c.pending.empty() && c.pending.back().notBefore > at) at = c.pending.back().notBefore;
    if (faults_.splitBytes == 0) {
        c.pending.push_back(Outgoing{at, bytes});
    } else {
        // With pieces of 100 bytes and a pause of 50 ms, a 250-byte frame becomes pieces of 100,
        // 100 and 50 bytes, due at 0, 50 and 100 ms after the normal delay.
        for (size_t off = 0; off < bytes.size(); off += faults_.splitBytes) {
            c.pending.push_back(Outgoing{at, bytes.substr(off, faults_.splitBytes)});
            at += faults_.splitPauseMs;
        }
    }
    c.pendingBytes += bytes.size();
    // Counts delayed and unsent bytes together, so neither a long delay nor a client that stops
    // reading can take more memory than this.
    if (c.pendingBytes + c.out.size() > kMaxOutBytes) {
        CloseConn(c, "the client reads nothing, output buffer full");
        return;
    }
    MoveDue(c, now);
}

// Moves pieces whose time has come into the send buffer and flushes it. FlushOut runs even if
// nothing moved, which lets a finished connection reach its half-close.
void Server::MoveDue(Conn& c, uint64_t now) {
    while (!c.pending.empty() && c.pending.front().notBefore <= now) {
        c.pendingBytes -= c.pending.front().bytes.size();
        c.out += c.pending.front().bytes;
        c.pending.pop_front();
        // A split piece goes out on its own, so the pause between pieces is real.
        if (faults_.splitBytes) break;
    }
    FlushOut(c);
}

void Server::SendFrame(Conn& c, uint8_t channelIn, const std::string& dataIn) {
    if (c.dead || IsSilent(c)) return;
    uint8_t channel = channelIn;
    std::string data = dataIn;
    // Works on the local copies of channel and data; a true result ends the send before the frame
    // is recorded or numbered.
    if (!stageFaults_.empty() && ApplyStageFault(c, channel, data)) return;
    {
        // The lock ends with this block, because QueueBytes can close the connection, and that
        // path logs and takes the same mutex again.
        std::lock_guard<std::mutex> lock(eventMutex_);
        ReceivedFrame r;
        r.uin = c.uin;
        r.bos = c.service == Service::kBos;
        r.channel = channel;
        r.data = data.substr(0, 0xFFFF);
        AppendBounded(sent_, sentBytes_, std::move(r));
    }
    // The sequence number advances only here, so frames dropped above leave no gap for the client
    // to notice.
    QueueBytes(c, EncodeFrame(channel, c.sequence++, data));
}

void Server::SendSnacTo(Conn& c, uint16_t family, uint16_t subtype, uint32_t requestId,
                        const std::string& body) {
    SendFrame(c, kChannelSnac, EncodeSnac(family, subtype, requestId, body));
}

void Server::FlushOut(Conn& c) {
    while (!c.dead && !c.out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error result; without it
        // SIGPIPE would end the process.
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, static_cast<size_t>(n));
            continue;
        }
        // The unsent rest stays in c.out, and Run asks poll for POLLOUT as long as it is not
        // empty.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        CloseConn(c, std::string("send failed: ") + std::strerror(errno));
        return;
    }
    // The last frame is out: half-close, so the client reads it before the end of the
    // stream, and read away what the client still sends for a moment. Closing with
    // unread input would make the kernel answer with a reset that can destroy the frame
    // in the client's receive buffer.
    if (!c.dead && c.closeAfterFlush && !c.holdOpen && !c.lingering && c.out.empty() &&
        c.pending.empty()) {
        shutdown(c.fd, SHUT_WR);
        c.lingering = true;
        c.lingerUntil = NowMs() + kLingerMs;
    }
}

// Reached from both SignOffConn and CloseConn, so the ended flag makes it act once. The callers
// first set closeAfterFlush or dead, which makes SessionOf skip this connection, and IsOnline then
// tells whether another session of the UIN remains.
void Server::EndSession(Conn& c) {
    if (c.ended) return;
    c.ended = true;
    if (c.service == Service::kBos && c.signedOn && c.ready) {
        SetOnlineSafe(c.uin, IsOnline(c.uin));
        if (!c.replaced) AnnouncePresence(c, false);
    }
}

// Only marks the connection. The descriptor and the object stay until ReapClosed, since callers
// further up and the list in Run still point to them. Setting dead first stops a nested call from
// closing it twice.
void Server::CloseConn(Conn& c, const std::string& why) {
    if (c.dead) return;
    c.dead = true;
    Log(Who(c) + ": closed (" + why + ")");
    EndSession(c);
    NoteEvent();
}

// Frees the connections, so it may run only when no Conn pointer is in use: at the end of a loop
// pass and at shutdown. The index stays put after an erase because the next element has moved into
// its place.
void Server::ReapClosed() {
    for (size_t i = 0; i < conns_.size();) {
        if (conns_[i]->dead) {
            if (conns_[i]->fd >= 0) close(conns_[i]->fd);
            conns_.erase(conns_.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

// Reads at most four chunks of 64 KiB per event, then leaves the rest for the next poll, which
// reports it again. Each chunk goes through the splitter, and complete frames are passed to
// OnFrame in order.
void Server::ReadFrom(Conn& c) {
    char buf[kReadChunk];
    for (int round = 0; round < kReadsPerEvent && !c.dead; ++round) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n == 0) {
            CloseConn(c, c.lingering ? c.closeReason : std::string("closed by the client"));
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            CloseConn(c, std::string("read failed: ") + std::strerror(errno));
            return;
        }
        // While lingering, input is read only to empty the kernel's buffer, and it is not parsed.
        if (c.lingering) continue;
        if (IsSilent(c) || c.closeAfterFlush) continue;
        c.in.Feed(buf, static_cast<size_t>(n));
        Frame f;
        for (;;) {
            FrameSplitter::Result r = c.in.Next(f);
            if (r == FrameSplitter::kNeedMore) break;
            if (r == FrameSplitter::kBadMarker) {
                Log(std::string(ServiceName(c.service)) + " #" + std::to_string(c.id) +
                    ": bad start marker from the client, signing off");
                SignOffConn(c, kTlvSignOffCode, kSignOffBadData);
                return;
            }
            OnFrame(c, f);
            // Frames behind a login reply or a sign-off are left unhandled, since the connection
            // is already closing.
            if (c.dead || c.closeAfterFlush) return;
        }
    }
}

// Sends the code and starts an orderly close. closeAfterFlush is set before EndSession so the UIN
// no longer counts as online through this connection; the final FlushOut does the half-close if
// all output is already out.
void Server::SignOffConn(Conn& c, uint16_t tlvType, uint16_t code) {
    if (c.dead) return;
    SendFrame(c, kChannelSignOff, Writer().TlvU16(tlvType, code).Take());
    c.closeAfterFlush = true;
    c.closeReason = "signed off with code " + std::to_string(code);
    EndSession(c);
    FlushOut(c);
}

// Finds the live session of a UIN. A connection that has been told to sign off no longer counts,
// although it stays in conns_ while it lingers.
Server::Conn* Server::SessionOf(const std::string& uin) {
    for (auto& c : conns_)
        if (!c->dead && c->service == Service::kBos && c->signedOn && !c->closeAfterFlush &&
            c->uin == uin)
            return c.get();
    return nullptr;
}

const Server::Conn* Server::SessionOf(const std::string& uin) const {
    return const_cast<Server*>(this)->SessionOf(uin);
}

// The cookie sign-on alone is not enough: the session must also be marked ready.
bool Server::IsOnline(const std::string& uin) const {
    const Conn* c = SessionOf(uin);
    return c && c->ready;
}

std::vector<std::string> Server::OnlineUins() const {
    std::vector<std::string> out;
    for (const auto& c : conns_)
        if (!c->dead && c->signedOn && c->ready && !c->closeAfterFlush) out.push_back(c->uin);
    return out;
}

// Time until the next delayed piece or the end of a linger, at most one second. The cap also makes
// Run look at the handshake limit regularly, which is not part of this calculation.
int Server::PollTimeoutMs() const {
    uint64_t now = NowMs();
    uint64_t next = UINT64_MAX;
    for (const auto& c : conns_) {
        if (c->dead) continue;
        if (!c->pending.empty() && c->pending.front().notBefore < next)
            next = c->pending.front().notBefore;
        if (c->lingering && c->lingerUntil < next) next = c->lingerUntil;
    }
    if (next == UINT64_MAX) return 1000;
    // Something is already due. Returning here also keeps the unsigned subtraction below from
    // wrapping.
    if (next <= now) return 0;
    uint64_t d = next - now;
    return d > 1000 ? 1000 : static_cast<int>(d);
}

// One pass polls, handles posted work, new connections, control input and client data, then checks
// the timers and removes closed connections. After a stop it runs the remaining posted work,
// closes everything and saves the state.
void Server::Run() {
    loopThread_ = pthread_self();
    inLoop_ = true;
    std::vector<struct pollfd> fds;
    std::vector<Conn*> polled;
    while (!stopRequested_) {
        fds.clear();
        polled.clear();
        // The first four slots are fixed, so polled[i] belongs to fds[4 + i] below. Listeners or a
        // control input that are closed have descriptor -1, which poll ignores.
        fds.push_back({wakeRead_, POLLIN, 0});
        fds.push_back({loginListen_, POLLIN, 0});
        fds.push_back({bosListen_, POLLIN, 0});
        fds.push_back({controlFd_, POLLIN, 0});
        for (auto& c : conns_) {
            if (c->dead) continue;
            short ev = POLLIN;
            // Asked for only while output waits; an idle socket is nearly always writable and
            // would make poll return at once.
            if (!c->out.empty()) ev |= POLLOUT;
            fds.push_back({c->fd, ev, 0});
            polled.push_back(c.get());
        }
        int n = poll(fds.data(), fds.size(), PollTimeoutMs());
        if (n < 0 && errno != EINTR) {
            Log(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        if (n > 0) {
            if (fds[0].revents) DrainPosted();
            // The descriptor is checked again because a posted function may have closed the
            // listener since poll returned.
            if (fds[1].revents && loginListen_ >= 0) Accept(Service::kLogin);
            if (fds[2].revents && bosListen_ >= 0) Accept(Service::kBos);
            if (fds[3].revents && controlFd_ >= 0) ReadControl();
            for (size_t i = 0; i < polled.size(); ++i) {
                Conn& c = *polled[i];
                short re = fds[4 + i].revents;
                // Handling an earlier connection can close this one, for example when the same UIN
                // signs on elsewhere.
                if (c.dead || !re) continue;
                // Hang-ups and errors go to ReadFrom as well, where recv delivers the remaining
                // data and then the reason for the close.
                if (re & (POLLIN | POLLHUP | POLLERR)) ReadFrom(c);
                if (!c.dead && (re & POLLOUT)) FlushOut(c);
            }
        }
        uint64_t now = NowMs();
        for (auto& c : conns_) {
            if (!c->dead && !c->pending.empty()) MoveDue(*c, now);
            if (!c->dead && c->lingering && now >= c->lingerUntil) CloseConn(*c, c->closeReason);
            // Login connections never become signed on, so for them this limits the whole
            // lifetime, including a reply that is still waiting to go out.
            if (!c->dead && !c->signedOn && now - c->openedMs > kHandshakeMs)
                CloseConn(*c, "no sign-on within " + std::to_string(kHandshakeMs / 1000) + " s");
        }
        ReapClosed();
    }
    {
        // Once this is false, later posts run in their caller's thread. The DrainPosted below runs
        // what was queued before, so no thread stays blocked in Call.
        std::lock_guard<std::mutex> lock(postMutex_);
        accepting_ = false;
    }
    DrainPosted();
    for (auto& c : conns_)
        if (!c->dead) CloseConn(*c, "server stopping");
    ReapClosed();
    inLoop_ = false;
    SaveState();
    Log("stopped");
}

void Server::SaveState() {
    // Before Open() the file still holds the lists of the last run: do not overwrite them
    // with the fresh accounts' empty ones.
    if (options_.stateFile.empty() || !stateLoaded_) return;
    std::string error;
    if (!accounts_.SaveState(options_.stateFile, error)) Log("state file not saved: " + error);
}

void Server::PutAccount(const Account& account) {
    accounts_.Put(account);
    SaveState();
}

void Server::SetProfile(const RateProfile& profile) {
    options_.profile = profile;
    Log("rate profile " + profile.name + " for new sessions");
}

// An empty uin selects all live connections, including those of the login service and those not
// yet signed on.
std::vector<Server::Conn*> Server::Targets(const std::string& uin) {
    std::vector<Conn*> out;
    for (auto& c : conns_)
        if (!c->dead && (uin.empty() || c->uin == uin)) out.push_back(c.get());
    return out;
}

// Returns a copy, with default values for an unknown UIN; the lookup does not create an entry.
Counters Server::GetCounters(const std::string& uin) const {
    std::lock_guard<std::mutex> lock(eventMutex_);
    auto it = counters_.find(uin);
    return it == counters_.end() ? Counters() : it->second;
}

std::map<std::string, Counters> Server::AllCounters() const {
    std::lock_guard<std::mutex> lock(eventMutex_);
    return counters_;
}

std::vector<ReceivedFrame> Server::Received() const {
    std::lock_guard<std::mutex> lock(eventMutex_);
    return std::vector<ReceivedFrame>(received_.begin(), received_.end());
}

std::vector<ReceivedFrame> Server::Sent() const {
    std::lock_guard<std::mutex> lock(eventMutex_);
    return std::vector<ReceivedFrame>(sent_.begin(), sent_.end());
}

void Server::ClearReceived() {
    std::lock_guard<std::mutex> lock(eventMutex_);
    received_.clear();
    sent_.clear();
    // The totals must be reset with the deques, or AppendBounded would go on dropping frames for
    // bytes that are gone.
    receivedBytes_ = sentBytes_ = 0;
    snacCounts_.clear();
}

std::vector<std::string> Server::LogLines() const {
    std::lock_guard<std::mutex> lock(eventMutex_);
    return std::vector<std::string>(logLines_.begin(), logLines_.end());
}

// Builds the same key as Record, so 0x0004/0x0006 is looked up as 0x00040006.
uint64_t Server::SnacCount(const std::string& uin, uint16_t family, uint16_t subtype) const {
    std::lock_guard<std::mutex> lock(eventMutex_);
    auto it = snacCounts_.find(std::make_pair(uin, (uint32_t(family) << 16) | subtype));
    return it == snacCounts_.end() ? 0 : it->second;
}

bool Server::IsOnlineSafe(const std::string& uin) const {
    std::lock_guard<std::mutex> lock(eventMutex_);
    return onlineSafe_.count(uin) != 0;
}

// Waits until pred holds or the time is up. pred runs without eventMutex_, so it may call the
// locking getters. It is tested again only after an event, so a change it depends on must raise
// eventSeq_.
bool Server::WaitUntil(const std::function<bool()>& pred, int timeoutMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        uint64_t seq;
        {
            std::lock_guard<std::mutex> lock(eventMutex_);
            // Read before pred is called: an event that arrives during the test changes the
            // number, and the wait below then returns at once instead of missing it.
            seq = eventSeq_;
        }
        if (pred()) return true;
        std::unique_lock<std::mutex> lock(eventMutex_);
        if (!eventCv_.wait_until(lock, deadline, [&] { return eventSeq_ != seq; })) {
            lock.unlock();
            // One last test after the timeout, in case the condition became true without an event.
            return pred();
        }
    }
}

}  // namespace devserver
