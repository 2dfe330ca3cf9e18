// The loopback peer of the socket and engine tests, on plain BSD sockets.
#include "support/LoopbackPeer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace vorbel {
namespace test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as "wait for ever". A remainder under one
// millisecond also becomes 0, so that poll only looks and does not block.
int MillisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The deadline is a fixed point in time, so a retry after a signal waits only for what is left.
// True also covers a hang-up or socket error, which poll reports as an event: the caller's recv
// finds out which it was. poll ignores a negative fd, so with no connection this waits out the
// time and returns false.
bool WaitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, MillisLeft(deadline));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

int CountEntries(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return -1;
    int n = 0;
    while (struct dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    closedir(dir);
    // opendir holds a descriptor of its own during the count: with 0, 1 and 2 open, four entries
    // are seen and 3 is returned.
    return n - (std::string(path) == "/proc/self/fd" ? 1 : 0);  // the directory itself
}

}  // namespace

LoopbackPeer::LoopbackPeer() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // From here on the system completes handshakes by itself, so a client's connect can succeed
    // before the test calls Accept.
    listen(listenFd_, 16);
    socklen_t len = sizeof(addr);
    // Port 0 let the system choose at bind; this call overwrites addr with the port actually
    // given, in network byte order.
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

LoopbackPeer::~LoopbackPeer() {
    CloseConnection();
    if (listenFd_ >= 0) close(listenFd_);
}

bool LoopbackPeer::Accept(int timeoutMs) {
    // The former connection goes first, so after a time-out the peer holds none at all.
    CloseConnection();
    if (!WaitReadable(listenFd_, Clock::now() + std::chrono::milliseconds(timeoutMs))) return false;
    connFd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    return connFd_ >= 0;
}

bool LoopbackPeer::Send(const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to a
        // connection the client has closed would raise SIGPIPE and end the test process; with it
        // the call fails and Send returns false.
        ssize_t n = send(connFd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool LoopbackPeer::Send(const std::string& bytes) {
    return Send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// One deadline covers all the reads together. On false, out keeps the bytes that did arrive.
bool LoopbackPeer::Receive(size_t n, std::vector<uint8_t>* out, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    out->clear();
    while (out->size() < n) {
        if (!WaitReadable(connFd_, deadline)) return false;
        uint8_t buf[65536];
        // Never asks for more than is still missing, so later bytes stay in the socket for the
        // next call. For n = 70000 the first read asks for 65536; if that comes in full, the next
        // asks for 4464.
        size_t want = std::min(sizeof(buf), n - out->size());
        ssize_t r = recv(connFd_, buf, want, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        out->insert(out->end(), buf, buf + r);
    }
    return true;
}

// End of stream, an error and a time-out all return what was collected so far, so the result does
// not tell which one ended the read.
std::vector<uint8_t> LoopbackPeer::ReceiveUntilClosed(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> out;
    while (WaitReadable(connFd_, deadline)) {
        uint8_t buf[65536];
        ssize_t r = recv(connFd_, buf, sizeof(buf), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

bool LoopbackPeer::WaitClosedByClient(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (WaitReadable(connFd_, deadline)) {
        uint8_t buf[4096];
        // Pending data is read and thrown away, because the end of stream only shows after the
        // bytes sent before it.
        ssize_t r = recv(connFd_, buf, sizeof(buf), 0);
        if (r == 0) return true;
        // A reset counts as closed too: a client that closes with unread data causes one instead
        // of a plain end of stream.
        if (r < 0 && errno != EINTR) return errno == ECONNRESET;
    }
    return false;
}

void LoopbackPeer::CloseConnection() {
    if (connFd_ >= 0) close(connFd_);
    // The -1 makes a second call harmless; otherwise it could close an unrelated descriptor that
    // had been given the same number.
    connFd_ = -1;
}

// The socket is bound but never listens, so the system answers a connect to its port with a
// refusal.
uint16_t RefusedLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// The caller owns the returned descriptor and must close it.
int ConnectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

HangingLoopbackListener::HangingLoopbackListener() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // Never accepted: once the smallest queue holds what fits, handshakes are dropped
    // (regardless of SYN cookies) and the connecting side keeps waiting.
    listen(listenFd_, 0);
    socklen_t len = sizeof(addr);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill until a probe stays unanswered for a while.
    for (int i = 0; i < 16 && !hangs_; ++i) {
        // Non-blocking, so that connect returns at once and the poll below limits the wait.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        // Stored before the connect, so the destructor closes it whichever way the loop ends.
        fillers_.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) continue;
        if (errno != EINPROGRESS) break;
        struct pollfd pfd = {fd, POLLOUT, 0};
        int r;
        do {
            r = poll(&pfd, 1, 300);
        } while (r < 0 && errno == EINTR);
        // No event within 300 ms means the probe went unanswered, which ends the loop. An answered
        // probe leads to the next one; if all 16 are answered, hangs_ stays false.
        hangs_ = r == 0;
    }
}

HangingLoopbackListener::~HangingLoopbackListener() {
    for (int fd : fillers_) close(fd);
    if (listenFd_ >= 0) close(listenFd_);
}

// The condition is tested before the clock, so it runs at least once even with a time-out of 0,
// and once more after the last sleep.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int OpenDescriptorCount() { return CountEntries("/proc/self/fd"); }

// The search moves on by one character, so overlapping matches count: "aa" stands twice in "aaa".
// An empty strPart matches at each position and at the end, giving 3 for "ab".
std::size_t CountOf(const std::string& strText, const std::string& strPart) {
    std::size_t nCount = 0;
    for (std::size_t nAt = strText.find(strPart); nAt != std::string::npos;
         nAt = strText.find(strPart, nAt + 1))
        ++nCount;
    return nCount;
}
int ThreadCount() {
    // ThreadSanitizer starts a helper thread of its own, for good, along with the process's
    // first thread: start one before the first count, so that every count holds the helper.
    static const bool helperStarted = (std::thread([] {}).join(), true);
    (void)helperStarted;
    return CountEntries("/proc/self/task");
}

}  // namespace test
}  // namespace vorbel
