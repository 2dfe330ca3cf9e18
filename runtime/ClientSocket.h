// The event-driven TCP client of the ICQ connection: TClientSocket connects when its active
// state becomes true, and a background thread raises the owner's read and error handlers;
// reading and writing go through the contained TCustomWinSocket.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/String.h"

class TClientSocket;
class TCustomWinSocket;
struct SocketEventLoop;

// How long a connect may wait for the peer's answer before it fails like a refused one; a
// peer that drops the handshake would otherwise hold the connecting thread for minutes.
constexpr int kConnectTimeoutMs = 20000;

// Handlers; the sender is always null.
typedef void (*TSocketNotifyEvent)(void* lpSender, TCustomWinSocket* lpSocket);
typedef void (*TSocketErrorEvent)(void* lpSender, TCustomWinSocket* lpSocket, int nErrorEvent,
                                  int& nErrorCode);

class TCustomWinSocket {
public:
    explicit TCustomWinSocket(TClientSocket* lpOwner);
    ~TCustomWinSocket();
    TCustomWinSocket(const TCustomWinSocket&) = delete;
    TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

    // One blocking recv: bytes read, 0 at the end of the stream, negative on an error.
    int ReceiveBuf(void* lpBuffer, int nLength);
    // Writes all nLength bytes or fails: nLength, or -1 after an error (reported on
    // standard error). Never raises SIGPIPE.
    int SendBuf(const void* lpBuffer, int nLength);
    // What the connection holds now, without waiting: up to nLength bytes copied and left
    // there (Peek), and the number of bytes readable at once (Available); -1 without one.
    int Peek(void* lpBuffer, int nLength);
    int Available();

    int Descriptor() const { return nSocket.load(); }

    TClientSocket* lpOwner;
    int nErrorCode = 0;
    sockaddr_in saPeer = {};
    in_addr iaParsed = {};

private:
    friend class TClientSocket;
    // The descriptor may be closed by any thread while a reader or a sender uses it: users
    // count themselves in, and Close shuts the connection down (which ends their calls) and
    // waits for them before the number is given back to the system.
    std::atomic<int> nSocket{-1};
    std::mutex mtxUse;
    std::condition_variable cvUse;
    int nUsers = 0;
    bool Enter(int* lpDescriptor);
    void Leave();
    void ShutdownDescriptor();
    void CloseDescriptor();
};

// The active state: assigning true connects, false disconnects.
class StartSocket {
public:
    explicit StartSocket(TClientSocket* lpClient) : lpOwner(lpClient) {}
    StartSocket& operator=(bool fValue);
    bool operator==(bool fValue) const { return fState.load() == fValue; }
    bool operator&&(bool fValue) const { return fState.load() && fValue; }
    explicit operator bool() const { return fState.load(); }

private:
    friend class TClientSocket;
    TClientSocket* lpOwner;
    std::atomic<bool> fState{false};
};

class TClientSocket {
public:
    TClientSocket();
    ~TClientSocket();
    TClientSocket(const TClientSocket&) = delete;
    TClientSocket& operator=(const TClientSocket&) = delete;

    void Close();

    TCustomWinSocket* Socket;
    String Address;  // dotted IPv4, used when Host is empty
    String Host;     // a host name; takes precedence over Address
    int Port = 0;
    StartSocket Active;
    std::atomic<bool> fEventsEnabled{false};
    TSocketNotifyEvent OnRead = nullptr;
    TSocketNotifyEvent OnConnect = nullptr;
    TSocketErrorEvent OnError = nullptr;
    // The bound of one connect's wait; tests shorten it.
    std::atomic<int> ConnectTimeoutMs{kConnectTimeoutMs};

    // Whether an event thread watches the connection (for the owner and tests).
    bool HasEventThread();

private:
    friend class StartSocket;
    void Connect();
    void Disconnect();
    void StopEventThread();
    void WakeConnecting();
    // Waits for the connect of nFd until it succeeds, fails (*lpFailed set), times out (a
    // failure too) or lpWake is stopped by a deactivation (false, nothing to report).
    bool AwaitConnected(int nFd, const std::shared_ptr<SocketEventLoop>& lpWake, bool* lpFailed);
    // Serialises connecting and disconnecting; never held while a handler runs.
    std::mutex mtxState;
    std::shared_ptr<SocketEventLoop> lpLoop;
    // The connect under way, if any: deactivating wakes its wait so that it ends at once.
    std::shared_ptr<SocketEventLoop> lpConnecting;
};

// Socket helpers over an untyped connection (TCustomWinSocket*) or client socket.
// True when every byte was written.
bool SocketSendBuf(void* lpSocket, void* lpBuffer, unsigned short wLength);
int SocketRecvBuf(void* lpSocket, void* lpBuffer, int nLength);
int SocketPeekBuf(void* lpSocket, void* lpBuffer, int nLength);
int SocketAvailable(void* lpSocket);
void CloseSocket(TClientSocket* lpClientSocket);
void SetSocketAddr(TClientSocket* lpClientSocket, const char* szAddress, const char* szHost,
                   const char* szPort);
