// A real TCP peer on the loopback interface for tests: listens on an ephemeral port,
// accepts one connection at a time and sends, reads or closes on the test's command.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorbel {
namespace test {

class LoopbackPeer {
public:
    LoopbackPeer();  // listening on 127.0.0.1, port chosen by the system
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    uint16_t Port() const { return port_; }
    // Waits for the next connection; false when none came in time.
    bool Accept(int timeoutMs = 5000);
    bool Send(const std::vector<uint8_t>& bytes);
    bool Send(const std::string& bytes);
    // Reads exactly n bytes; false when the connection ended or the time ran out first.
    bool Receive(size_t n, std::vector<uint8_t>* out, int timeoutMs = 5000);
    // Reads whatever arrives until the connection ends or the time runs out.
    std::vector<uint8_t> ReceiveUntilClosed(int timeoutMs = 5000);
    // True when the client closed the connection (end of stream) within the time.
    bool WaitClosedByClient(int timeoutMs = 5000);
    void CloseConnection();

private:
    int listenFd_ = -1;
    int connFd_ = -1;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 that refuses connections (bound once, then closed again).
uint16_t RefusedLoopbackPort();

// A plain blocking TCP connection to 127.0.0.1:port, for a client that sends raw bytes;
// -1 when it is refused.
int ConnectLoopback(uint16_t port);

// A listener on 127.0.0.1 whose queue of unaccepted connections is full, so the system
// drops further handshakes: a connect to it neither succeeds nor fails, like one to a host
// that drops packets, without leaving the loopback interface.
class HangingLoopbackListener {
public:
    HangingLoopbackListener();
    ~HangingLoopbackListener();
    HangingLoopbackListener(const HangingLoopbackListener&) = delete;
    HangingLoopbackListener& operator=(const HangingLoopbackListener&) = delete;

    uint16_t Port() const { return port_; }
    // Whether a probe connect stayed unanswered: the queue is full and connects hang.
    bool Hangs() const { return hangs_; }

private:
    int listenFd_ = -1;
    std::vector<int> fillers_;
    uint16_t port_ = 0;
    bool hangs_ = false;
};

// Polls the condition every few milliseconds until it holds or the time runs out.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000);

// Entries of /proc/self/fd and /proc/self/task: descriptors and threads of this process.
int OpenDescriptorCount();
int ThreadCount();

// How often strPart stands in strText (a console capture, a log).
std::size_t CountOf(const std::string& strText, const std::string& strPart);

}  // namespace test
}  // namespace vorbel
