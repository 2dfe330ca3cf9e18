// TClientSocket against a real peer on loopback: connecting by name and by address, the
// order and count of events, deactivation, whole sends, and no leaked descriptor or thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ClientSocket.h"
#include "support/LoopbackPeer.h"
#include "support/TempDir.h"

using vorbel::test::HangingLoopbackListener;
using vorbel::test::LoopbackPeer;
using vorbel::test::WaitFor;

namespace {

// Handlers are plain function pointers, so what they see is recorded here.
struct EventLog {
    std::mutex mtx;
    std::vector<std::string> vEvents;
    std::vector<int> vErrorCodes;
    std::atomic<int> nReads{0};
    std::atomic<int> nEndOfStream{0};
    bool fCloseInRead = false;
    bool fCloseInConnect = false;
    TClientSocket* lpClient = nullptr;

    void Add(const std::string& str) {
        std::lock_guard<std::mutex> guard(mtx);
        vEvents.push_back(str);
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> guard(mtx);
        return vEvents;
    }
};
EventLog* lpLog = nullptr;

void OnConnect(void*, TCustomWinSocket*) {
    lpLog->Add("connect");
    if (lpLog->fCloseInConnect) lpLog->lpClient->Close();
}

void OnRead(void*, TCustomWinSocket* lpSocket) {
    lpLog->Add("read");
    char aBuffer[4096];
    int nRead = lpSocket->ReceiveBuf(aBuffer, sizeof(aBuffer));
    if (nRead == 0) ++lpLog->nEndOfStream;
    ++lpLog->nReads;
    if (lpLog->fCloseInRead) lpLog->lpClient->Close();
}

void OnError(void*, TCustomWinSocket*, int, int& nErrorCode) {
    std::lock_guard<std::mutex> guard(lpLog->mtx);
    lpLog->vEvents.push_back("error");
    lpLog->vErrorCodes.push_back(nErrorCode);
}

class ClientSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        lpLog = &log;
        client.OnConnect = OnConnect;
        client.OnRead = OnRead;
        client.OnError = OnError;
        log.lpClient = &client;
    }
    void TearDown() override {
        client.Close();
        lpLog = nullptr;
    }
    void ConnectTo(const char* szHost, const char* szAddress, unsigned short wPort) {
        client.Host = szHost;
        client.Address = szAddress;
        client.Port = wPort;
        client.Active = true;
    }

    TempDir dir{true};  // console lines may append to ChatHist.txt
    EventLog log;
    LoopbackPeer peer;
    TClientSocket client;
};

TEST_F(ClientSocketTest, ConnectsByHostNameByDottedAddressAndPrefersTheHost) {
    struct Case {
        const char* szHost;
        const char* szAddress;
    };
    // 192.0.2.1 is a documentation address nobody answers: the host must win over it.
    const Case aCases[] = {{"localhost", ""}, {"", "127.0.0.1"}, {"localhost", "192.0.2.1"}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string(c.szHost) + "/" + c.szAddress);
        ConnectTo(c.szHost, c.szAddress, peer.Port());
        ASSERT_TRUE(peer.Accept());
        EXPECT_TRUE(client.Active == true);
        EXPECT_TRUE(client.HasEventThread());
        EXPECT_GE(client.Socket->Descriptor(), 0);
        client.Close();
        EXPECT_TRUE(peer.WaitClosedByClient());
    }
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"connect", "connect", "connect"}));
}

TEST_F(ClientSocketTest, RefusedPortRaisesTheErrorHandlerOnceWithCodeOneAndNoEventThread) {
    int nThreads = vorbel::test::ThreadCount();
    ConnectTo("localhost", "", vorbel::test::RefusedLoopbackPort());
    EXPECT_EQ(log.Events(), std::vector<std::string>{"error"});
    EXPECT_EQ(log.vErrorCodes, std::vector<int>{1});
    EXPECT_FALSE(client.HasEventThread());
    EXPECT_LT(client.Socket->Descriptor(), 0);
    // The name was looked up on the C library's resolver thread, which lingers a moment
    // after its last lookup before it ends by itself.
    EXPECT_TRUE(WaitFor([&] { return vorbel::test::ThreadCount() <= nThreads; }));
}

// A peer that never answers the handshake: the connect neither succeeds nor fails on its
// own for minutes, so only a deactivation or the connect's own time-out can end it.
TEST_F(ClientSocketTest, AnUnansweredConnectEndsAtOnceWhenTheSocketIsDeactivated) {
    HangingLoopbackListener hanging;
    ASSERT_TRUE(hanging.Hangs());
    struct Case {
        const char* szName;
        const char* szHost;
        const char* szAddress;
        bool fReconnect;  // ended by a connect elsewhere instead of Close
    };
    const Case aCases[] = {{"closed, by host name", "localhost", "", false},
                           {"closed, by address", "", "127.0.0.1", false},
                           {"replaced by a reconnect", "", "127.0.0.1", true}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        log.vEvents.clear();
        int nDescriptors = vorbel::test::OpenDescriptorCount();
        std::atomic<bool> fReturned{false};
        std::thread tConnecting([&] {
            ConnectTo(c.szHost, c.szAddress, hanging.Port());
            fReturned = true;
        });
        // Once the state is set, the connect must end whether or not it has reached its
        // wait yet; the pause lets it usually get there.
        ASSERT_TRUE(WaitFor([&] { return client.Active == true; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(fReturned);
        if (c.fReconnect) {
            SetSocketAddr(&client, "127.0.0.1", "", std::to_string(peer.Port()).c_str());
            EXPECT_TRUE(peer.Accept());
        } else {
            client.Close();
        }
        // Far less than the connect's own time-out.
        EXPECT_TRUE(WaitFor([&] { return fReturned.load(); }, 5000));
        tConnecting.join();
        if (c.fReconnect) {
            EXPECT_EQ(log.Events(), std::vector<std::string>{"connect"});
            EXPECT_TRUE(client.HasEventThread());
            client.Close();
            EXPECT_TRUE(peer.WaitClosedByClient());
        } else {
            EXPECT_EQ(log.Events(), std::vector<std::string>{});
        }
        EXPECT_FALSE(client.HasEventThread());
        EXPECT_LT(client.Socket->Descriptor(), 0);
        peer.CloseConnection();
        EXPECT_EQ(vorbel::test::OpenDescriptorCount(), nDescriptors);
    }
}

TEST_F(ClientSocketTest, AnUnansweredConnectTimesOutLikeARefusedOne) {
    HangingLoopbackListener hanging;
    ASSERT_TRUE(hanging.Hangs());
    EXPECT_EQ(client.ConnectTimeoutMs, kConnectTimeoutMs);
    client.ConnectTimeoutMs = 300;
    int nDescriptors = vorbel::test::OpenDescriptorCount();
    int nThreads = vorbel::test::ThreadCount();
    ConnectTo("", "127.0.0.1", hanging.Port());
    EXPECT_EQ(log.Events(), std::vector<std::string>{"error"});
    EXPECT_EQ(log.vErrorCodes, std::vector<int>{1});
    EXPECT_FALSE(client.HasEventThread());
    EXPECT_LT(client.Socket->Descriptor(), 0);
    EXPECT_EQ(vorbel::test::OpenDescriptorCount(), nDescriptors);
    EXPECT_LE(vorbel::test::ThreadCount(), nThreads);
    // The socket stays usable: the next connect to a live peer succeeds.
    ConnectTo("", "127.0.0.1", peer.Port());
    EXPECT_TRUE(peer.Accept());
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"error", "connect"}));
}

TEST_F(ClientSocketTest, ConnectHandlerRunsBeforeAnyReadHandler) {
    std::thread tServer([&] {
        if (peer.Accept()) peer.Send(std::string("hello"));
    });
    ConnectTo("", "127.0.0.1", peer.Port());
    tServer.join();
    ASSERT_TRUE(WaitFor([&] { return log.nReads >= 1; }));
    std::vector<std::string> vEvents = log.Events();
    ASSERT_GE(vEvents.size(), 2u);
    EXPECT_EQ(vEvents[0], "connect");
    EXPECT_EQ(vEvents[1], "read");
}

TEST_F(ClientSocketTest, ReaderSeesAPeerThatClosed) {
    ConnectTo("", "127.0.0.1", peer.Port());
    ASSERT_TRUE(peer.Accept());
    peer.CloseConnection();
    EXPECT_TRUE(WaitFor([&] { return log.nEndOfStream >= 1; }));
}

TEST_F(ClientSocketTest, DeactivationClosesTheConnectionAndNoReadFollows) {
    ConnectTo("", "127.0.0.1", peer.Port());
    ASSERT_TRUE(peer.Accept());
    client.Active = false;
    int nReadsAtClose = log.nReads;
    EXPECT_TRUE(peer.WaitClosedByClient());
    EXPECT_FALSE(client.HasEventThread());
    EXPECT_LT(client.Socket->Descriptor(), 0);
    // The peer's end is closed too; a read event would have come within one poll period.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(log.nReads, nReadsAtClose);
}

TEST_F(ClientSocketTest, AReadHandlerMayCloseItsOwnSocket) {
    log.fCloseInRead = true;
    int nThreads = vorbel::test::ThreadCount();
    ConnectTo("", "127.0.0.1", peer.Port());
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(peer.Send(std::string("x")));
    EXPECT_TRUE(peer.WaitClosedByClient());
    EXPECT_TRUE(WaitFor([&] { return !client.HasEventThread(); }));
    // The socket is forgotten before the handler has returned: the client may go only once
    // the event thread itself has ended.
    EXPECT_TRUE(WaitFor([&] { return vorbel::test::ThreadCount() <= nThreads; }));
    EXPECT_EQ(log.nReads, 1);
}

TEST_F(ClientSocketTest, AConnectHandlerThatDeactivatesLeavesNoEventThread) {
    log.fCloseInConnect = true;
    ConnectTo("", "127.0.0.1", peer.Port());
    ASSERT_TRUE(peer.Accept());
    EXPECT_TRUE(peer.WaitClosedByClient());
    EXPECT_FALSE(client.HasEventThread());
    EXPECT_TRUE(client.Active == false);
    EXPECT_LT(client.Socket->Descriptor(), 0);
}

void IgnoreSignal(int) {}

TEST_F(ClientSocketTest, SendBufWritesEveryByteEvenWhenSignalsInterruptIt) {
    ConnectTo("", "127.0.0.1", peer.Port());
    ASSERT_TRUE(peer.Accept());
    // A handler without SA_RESTART: an interrupted send returns what it wrote so far.
    struct sigaction saNew = {}, saOld = {};
    saNew.sa_handler = IgnoreSignal;
    sigaction(SIGUSR1, &saNew, &saOld);

    std::vector<unsigned char> vData(4 * 1024 * 1024);
    for (size_t i = 0; i < vData.size(); ++i)
        vData[i] = static_cast<unsigned char>(i * 7 + i / 251);
    std::atomic<bool> fDone{false};
    int nResult = 0;
    std::thread tSender([&] {
        nResult = client.Socket->SendBuf(vData.data(), static_cast<int>(vData.size()));
        fDone = true;
    });
    std::thread tNoise([&] {
        while (!fDone) {
            pthread_kill(tSender.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<uint8_t> vReceived;
    bool fReceived = peer.Receive(vData.size(), &vReceived, 20000);
    tNoise.join();
    tSender.join();
    sigaction(SIGUSR1, &saOld, nullptr);
    ASSERT_TRUE(fReceived);
    EXPECT_EQ(nResult, static_cast<int>(vData.size()));
    EXPECT_TRUE(std::equal(vData.begin(), vData.end(), vReceived.begin()));
}

TEST_F(ClientSocketTest, SendingToAClosedPeerFailsWithoutSigpipe) {
    ConnectTo("", "127.0.0.1", peer.Port());
    ASSERT_TRUE(peer.Accept());
    peer.CloseConnection();
    // With the default action a SIGPIPE would end this test program.
    struct sigaction saDefault = {}, saOld = {};
    saDefault.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &saDefault, &saOld);
    std::vector<char> vData(65536, 'x');
    int nResult = 0;
    for (int i = 0; i < 50 && nResult >= 0; ++i)
        nResult = client.Socket->SendBuf(vData.data(), static_cast<int>(vData.size()));
    sigaction(SIGPIPE, &saOld, nullptr);
    EXPECT_EQ(nResult, -1);
    EXPECT_FALSE(SocketSendBuf(client.Socket, vData.data(), 100));
}

TEST_F(ClientSocketTest, NoDescriptorOrThreadLeaksOverAHundredConnections) {
    // One cycle first, so that lazily created process state (resolver, pipes) exists.
    ConnectTo("", "127.0.0.1", peer.Port());
    ASSERT_TRUE(peer.Accept());
    client.Close();
    peer.CloseConnection();
    int nDescriptors = vorbel::test::OpenDescriptorCount();
    int nThreads = vorbel::test::ThreadCount();
    for (int i = 0; i < 100; ++i) {
        ConnectTo("", "127.0.0.1", peer.Port());
        ASSERT_TRUE(peer.Accept());
        client.Close();
        peer.CloseConnection();
    }
    EXPECT_EQ(vorbel::test::OpenDescriptorCount(), nDescriptors);
    EXPECT_TRUE(WaitFor([&] { return vorbel::test::ThreadCount() <= nThreads; }));
}

TEST(SocketHelpers, NullSocketsAreRefused) {
    TempDir dir(true);
    char aBuffer[8];
    EXPECT_EQ(SocketRecvBuf(nullptr, aBuffer, sizeof(aBuffer)), -1);
    EXPECT_FALSE(SocketSendBuf(nullptr, aBuffer, sizeof(aBuffer)));
    CloseSocket(nullptr);
    SetSocketAddr(nullptr, "127.0.0.1", "", "5190");
}

TEST(SocketHelpers, SetSocketAddrConnectsAndReconnects) {
    EventLog log;
    lpLog = &log;
    LoopbackPeer peerA, peerB;
    TClientSocket client;
    client.OnConnect = OnConnect;
    SetSocketAddr(&client, "", "localhost", std::to_string(peerA.Port()).c_str());
    ASSERT_TRUE(peerA.Accept());
    SetSocketAddr(&client, "127.0.0.1", "", std::to_string(peerB.Port()).c_str());
    EXPECT_TRUE(peerA.WaitClosedByClient());
    ASSERT_TRUE(peerB.Accept());
    EXPECT_EQ(client.Port, peerB.Port());
    CloseSocket(&client);
    EXPECT_TRUE(peerB.WaitClosedByClient());
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"connect", "connect"}));
    lpLog = nullptr;
}

}  // namespace
