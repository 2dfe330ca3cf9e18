// TClientSocket on BSD sockets. The event thread waits on the descriptor and on a wake-up
// pipe, so deactivation ends it at once without signals; a connect under way waits on the
// same pipe, with a bound, so a deactivation ends it too. A handler never runs with a lock
// of this file held, so a handler may itself deactivate or reconnect the socket.
#include "runtime/ClientSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include "runtime/LogSink.h"
#include "runtime/NameLookup.h"
#include "runtime/ThreadStart.h"

namespace {

constexpr int kIdlePollMs = 250;
constexpr int kAfterReadMs = 500;
constexpr int kBetweenWaitsMs = 250;
// How long a deactivation waits for a handler that is still running before it lets the
// event thread finish on its own.
constexpr int kStopWaitMs = 5000;

bool IsEmpty(const String& str) {
    const char* sz = str.c_str();
    return sz == nullptr || sz[0] == '\0';
}

}  // namespace

// One connection's event thread and what it needs to be stopped.
struct SocketEventLoop {
    TClientSocket* lpOwner;
    int nDescriptor;
    int aWake[2] = {-1, -1};
    std::atomic<bool> fStop{false};
    pthread_t hThread{};
    bool fStarted = false;

    ~SocketEventLoop() {
        if (aWake[0] >= 0) close(aWake[0]);
        if (aWake[1] >= 0) close(aWake[1]);
    }

    void RequestStop() {
        fStop = true;
        char c = 1;
        if (aWake[1] >= 0) (void)!write(aWake[1], &c, 1);
    }

    // Sleeps, ending early when a stop is requested; false when stopped.
    bool Pause(int nMilliseconds) {
        if (fStop) return false;
        struct pollfd pfd = {aWake[0], POLLIN, 0};
        poll(&pfd, 1, nMilliseconds);
        return !fStop;
    }
};

namespace {

void* AsyncThreadFunc(void* lpArg) {
    if (lpArg == nullptr) return nullptr;
    std::shared_ptr<SocketEventLoop> lpLoop(*static_cast<std::shared_ptr<SocketEventLoop>*>(lpArg));
    delete static_cast<std::shared_ptr<SocketEventLoop>*>(lpArg);
    TClientSocket* lpOwner = lpLoop->lpOwner;

    while (!lpLoop->fStop) {
        if (!lpOwner->fEventsEnabled) {
            lpLoop->Pause(kIdlePollMs);
            continue;
        }
        struct pollfd aPoll[2] = {{lpLoop->nDescriptor, POLLIN | POLLPRI, 0},
                                  {lpLoop->aWake[0], POLLIN, 0}};
        int nReady = poll(aPoll, 2, -1);
        if (lpLoop->fStop) break;
        if (nReady < 0 && errno == EINTR) continue;
        if (nReady <= 0) {
            ReportErrno(
                "MyWinFuncs: AsyncThreadFunc, \xCE\xF8\xE8\xE1\xEA\xE0 \xEF\xF0\xE8 "
                "\xEE\xE6\xE8\xE4\xE0\xED\xE8\xE8 \xF1\xEE\xE1\xFB\xF2\xE8\xFF \xF1 "
                "\xE4\xE5\xF1\xEA\xF0\xE8\xEF\xF2\xEE\xF0\xEE\xEC \xF1\xEE\xEA\xE5\xF2\xE0 ");
        } else {
            short nEvents = aPoll[0].revents;
            if (!lpOwner->fEventsEnabled) continue;
            if ((nEvents & (POLLIN | POLLHUP | POLLERR)) != 0 && lpOwner->OnRead != nullptr) {
                lpOwner->OnRead(nullptr, lpOwner->Socket);
                if (!lpLoop->Pause(kAfterReadMs)) break;
            }
            if ((nEvents & POLLPRI) != 0) {
                ReportLine("MyWinFuncs: AsyncThreadFunc, \xEE\xF8\xE8\xE1\xEA\xE0 "
                           "\xF1\xEE\xEA\xE5\xF2\xE0\n");
                if (lpOwner->OnError != nullptr && !lpLoop->fStop)
                    lpOwner->OnError(nullptr, lpOwner->Socket, 0, lpOwner->Socket->nErrorCode);
            }
            if ((nEvents & POLLNVAL) != 0) break;
        }
        lpLoop->Pause(kBetweenWaitsMs);
    }
    return nullptr;
}

// Resolves the peer into saPeer: kFailed after a report on standard error, kStopped when
// fnStopped held before the name server answered. A dotted address needs no lookup.
LookupResult ResolvePeer(TClientSocket* lpClient, TCustomWinSocket* lpSocket, int nTimeoutMs,
                         const std::function<bool()>& fnStopped) {
    if (!IsEmpty(lpClient->Host)) {
        LookupResult lrHost = LookUpHost(lpClient->Host.c_str(), &lpSocket->saPeer.sin_addr,
                                         nTimeoutMs, fnStopped);
        if (lrHost != LookupResult::kFound) {
            if (lrHost == LookupResult::kFailed) ReportErrno("MyWinFuncs: (Host) hp = NULL ");
            return lrHost;
        }
    } else if (!IsEmpty(lpClient->Address) &&
               inet_aton(lpClient->Address.c_str(), &lpSocket->iaParsed) != 0) {
        // No reverse lookup: its name was never used, and it would wait on the name servers
        // (which a stop cannot end) only to connect to the same address.
        lpSocket->saPeer.sin_addr = lpSocket->iaParsed;
    } else {
        ReportLine("MyWinFuncs: no host name and no valid address to connect to\n");
        return LookupResult::kFailed;
    }
    lpSocket->saPeer.sin_family = AF_INET;
    lpSocket->saPeer.sin_port = htons(static_cast<unsigned short>(lpClient->Port));
    return LookupResult::kFound;
}

}  // namespace

TCustomWinSocket::TCustomWinSocket(TClientSocket* lpClient) : lpOwner(lpClient) {}

TCustomWinSocket::~TCustomWinSocket() { CloseDescriptor(); }

bool TCustomWinSocket::Enter(int* lpDescriptor) {
    std::lock_guard<std::mutex> guard(mtxUse);
    int nFd = nSocket.load();
    if (nFd < 0) return false;
    ++nUsers;
    *lpDescriptor = nFd;
    return true;
}

void TCustomWinSocket::Leave() {
    std::lock_guard<std::mutex> guard(mtxUse);
    if (--nUsers == 0) cvUse.notify_all();
}

void TCustomWinSocket::ShutdownDescriptor() {
    std::lock_guard<std::mutex> guard(mtxUse);
    int nFd = nSocket.load();
    if (nFd >= 0) shutdown(nFd, SHUT_RDWR);
}

void TCustomWinSocket::CloseDescriptor() {
    std::unique_lock<std::mutex> lock(mtxUse);
    int nFd = nSocket.exchange(-1);
    if (nFd < 0) return;
    // Ends every recv and send under way; then the number may be given back.
    shutdown(nFd, SHUT_RDWR);
    cvUse.wait(lock, [&] { return nUsers == 0; });
    close(nFd);
}

int TCustomWinSocket::ReceiveBuf(void* lpBuffer, int nLength) {
    int nFd;
    if (!Enter(&nFd)) {
        errno = EBADF;
        ReportErrno("MyWinFuncs: TCustomWinSocket::ReceiveBuf() error ");
        return -1;
    }
    ssize_t nRead;
    do {
        nRead = recv(nFd, lpBuffer, nLength > 0 ? static_cast<size_t>(nLength) : 0, 0);
    } while (nRead < 0 && errno == EINTR);
    int nSaved = errno;
    Leave();
    if (nRead < 0) {
        errno = nSaved;
        ReportErrno("MyWinFuncs: TCustomWinSocket::ReceiveBuf() error ");
    }
    return static_cast<int>(nRead);
}

int TCustomWinSocket::SendBuf(const void* lpBuffer, int nLength) {
    int nFd;
    if (!Enter(&nFd)) {
        errno = EBADF;
        ReportErrno("MyWinFuncs: TCustomWinSocket::SendBuf() error ");
        return -1;
    }
    const char* lpBytes = static_cast<const char*>(lpBuffer);
    int nSent = 0;
    int nResult = nLength;
    // A batch leaves whole or not at all: half a frame would desynchronise the stream.
    while (nSent < nLength) {
        ssize_t nPart = send(nFd, lpBytes + nSent, static_cast<size_t>(nLength - nSent),
                             MSG_NOSIGNAL);
        if (nPart < 0 && errno == EINTR) continue;
        if (nPart <= 0) {
            int nSaved = errno;
            nResult = -1;
            errno = nSaved;
            ReportErrno("MyWinFuncs: TCustomWinSocket::SendBuf() error ");
            break;
        }
        nSent += static_cast<int>(nPart);
    }
    Leave();
    return nResult;
}

int TCustomWinSocket::Peek(void* lpBuffer, int nLength) {
    int nFd;
    if (!Enter(&nFd)) return -1;
    ssize_t nRead = recv(nFd, lpBuffer, nLength > 0 ? static_cast<size_t>(nLength) : 0,
                         MSG_PEEK | MSG_DONTWAIT);
    Leave();
    return static_cast<int>(nRead);
}

int TCustomWinSocket::Available() {
    int nFd;
    if (!Enter(&nFd)) return -1;
    int nBytes = 0;
    int nResult = ioctl(nFd, FIONREAD, &nBytes);
    Leave();
    return nResult == 0 ? nBytes : -1;
}

StartSocket& StartSocket::operator=(bool fValue) {
    fState = fValue;
    if (fValue)
        lpOwner->Connect();
    else
        lpOwner->Disconnect();
    return *this;
}

TClientSocket::TClientSocket() : Socket(new TCustomWinSocket(this)), Active(this) {}

TClientSocket::~TClientSocket() {
    Close();
    delete Socket;
}

void TClientSocket::Close() { Active = false; }

bool TClientSocket::HasEventThread() {
    std::lock_guard<std::mutex> guard(mtxState);
    return lpLoop != nullptr;
}

void TClientSocket::StopEventThread() {
    std::shared_ptr<SocketEventLoop> lpOld;
    bool fStarted = false;
    {
        std::lock_guard<std::mutex> guard(mtxState);
        lpOld = std::move(lpLoop);
        if (lpOld) fStarted = lpOld->fStarted;
    }
    if (lpOld) lpOld->RequestStop();
    // Only now that no new event can be dispatched: a handler waiting on a reader finishes
    // once the shut-down connection ends that reader's recv.
    Socket->ShutdownDescriptor();
    if (!lpOld || !fStarted) return;
    if (pthread_equal(lpOld->hThread, pthread_self())) {
        // Deactivated from one of its own handlers: the thread ends when the handler returns.
        AdoptLibraryThread(lpOld->hThread);
        return;
    }
    struct timespec tsDeadline;
    clock_gettime(CLOCK_REALTIME, &tsDeadline);
    tsDeadline.tv_sec += kStopWaitMs / 1000;
    if (pthread_timedjoin_np(lpOld->hThread, nullptr, &tsDeadline) != 0) {
        ReportLine("MyWinFuncs: socket event handler still running, left to finish\n");
        AdoptLibraryThread(lpOld->hThread);
    }
}

void TClientSocket::WakeConnecting() {
    std::lock_guard<std::mutex> guard(mtxState);
    if (lpConnecting) lpConnecting->RequestStop();
    lpConnecting.reset();
}

void TClientSocket::Disconnect() {
    fEventsEnabled = false;
    WakeConnecting();
    StopEventThread();
    Socket->CloseDescriptor();
}

bool TClientSocket::AwaitConnected(int nFd, const std::shared_ptr<SocketEventLoop>& lpWake,
                                   bool* lpFailed) {
    auto fnFail = [&](int nError) {
        errno = nError;
        ReportErrno("MyWinFuncs: can not connect to clnt_addr ");
        *lpFailed = true;
        return false;
    };
    if (connect(nFd, reinterpret_cast<sockaddr*>(&Socket->saPeer), sizeof(sockaddr_in)) == 0)
        return true;
    // An interrupted connect goes on in the background like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return fnFail(errno);
    auto tpDeadline = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(ConnectTimeoutMs.load());
    for (;;) {
        if (lpWake->fStop) return false;
        auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                         tpDeadline - std::chrono::steady_clock::now())
                         .count();
        if (nLeft <= 0) return fnFail(ETIMEDOUT);
        struct pollfd aPoll[2] = {{nFd, POLLOUT, 0}, {lpWake->aWake[0], POLLIN, 0}};
        int nReady = poll(aPoll, 2, static_cast<int>(nLeft) + 1);
        if (nReady < 0 && errno == EINTR) continue;
        if (nReady < 0) return fnFail(errno);
        if (lpWake->fStop) return false;
        if (aPoll[0].revents == 0) continue;
        int nError = 0;
        socklen_t nLength = sizeof(nError);
        if (getsockopt(nFd, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0) return fnFail(errno);
        if (nError != 0) return fnFail(nError);
        return true;
    }
}

void TClientSocket::Connect() {
    fEventsEnabled = false;
    WakeConnecting();
    StopEventThread();
    Socket->CloseDescriptor();

    // Non-blocking only while connecting, so that a deactivation or the time-out can end the
    // wait; readers and senders use the descriptor blocking.
    int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nFd < 0) {
        ReportErrno("MyWinFuncs: can not create (int)Socket ");
        return;
    }
    // The connect under way is registered before the name is looked up, so that a
    // deactivation ends the lookup's wait as it ends the connect's.
    auto lpNew = std::make_shared<SocketEventLoop>();
    lpNew->lpOwner = this;
    lpNew->nDescriptor = nFd;
    if (pipe2(lpNew->aWake, O_CLOEXEC) != 0) ReportErrno("MyWinFuncs: pipe ");
    {
        std::lock_guard<std::mutex> guard(mtxState);
        if (!Active.fState) {
            close(nFd);
            return;
        }
        lpConnecting = lpNew;
    }
    LookupResult lrPeer = ResolvePeer(this, Socket, ConnectTimeoutMs.load(),
                                      [&] { return lpNew->fStop.load() || !Active.fState; });
    if (lrPeer != LookupResult::kFound) {
        {
            std::lock_guard<std::mutex> guard(mtxState);
            if (lpConnecting == lpNew) lpConnecting.reset();
        }
        close(nFd);
        // A name that does not resolve (now) fails the attempt like a refused connect, so
        // that the owner's error handling tries again instead of waiting for ever.
        if (lrPeer == LookupResult::kFailed && OnError != nullptr) {
            Socket->nErrorCode = 1;
            OnError(nullptr, Socket, 0, Socket->nErrorCode);
        }
        return;
    }
    bool fFailed = false;
    bool fConnected = AwaitConnected(nFd, lpNew, &fFailed);
    if (fConnected) {
        int nFlags = fcntl(nFd, F_GETFL);
        if (nFlags < 0 || fcntl(nFd, F_SETFL, nFlags & ~O_NONBLOCK) != 0) {
            ReportErrno("MyWinFuncs: can not connect to clnt_addr ");
            fConnected = false;
            fFailed = true;
        }
    }
    {
        std::lock_guard<std::mutex> guard(mtxState);
        if (lpConnecting == lpNew) lpConnecting.reset();
        // Deactivated, or replaced by a newer connect, while the connect was under way.
        if (fConnected && (!Active.fState || lpNew->fStop)) fConnected = false;
        if (fConnected) {
            Socket->nSocket = nFd;
            lpLoop = lpNew;
        }
    }
    if (!fConnected) {
        close(nFd);
        if (fFailed && OnError != nullptr) {
            Socket->nErrorCode = 1;
            OnError(nullptr, Socket, 0, Socket->nErrorCode);
        }
        return;
    }
    fEventsEnabled = true;
    ReportLine("Connected\n");
    if (OnConnect != nullptr) OnConnect(nullptr, Socket);

    std::lock_guard<std::mutex> guard(mtxState);
    if (lpLoop != lpNew) {
        // The connect handler deactivated or reconnected the socket.
        return;
    }
    auto* lpArg = new std::shared_ptr<SocketEventLoop>(lpNew);
    StartLibraryThread({kSocketThreadReport, ThreadJoin::kJoinable, ThreadRetry::kUntilStarted},
                       AsyncThreadFunc, lpArg, &lpNew->hThread);
    lpNew->fStarted = true;
}

bool SocketSendBuf(void* lpSocket, void* lpBuffer, unsigned short wLength) {
    if (lpSocket == nullptr) {
        RuntimeLogLine("TemporaryFuncs: SocketSendBuf, pSocket=NULL", true);
        return false;
    }
    return static_cast<TCustomWinSocket*>(lpSocket)->SendBuf(lpBuffer, wLength) == wLength;
}

int SocketRecvBuf(void* lpSocket, void* lpBuffer, int nLength) {
    if (lpSocket == nullptr) {
        RuntimeLogLine("TemporaryFuncs: SocketRecvBuf, pSocket=NULL", true);
        return -1;
    }
    return static_cast<TCustomWinSocket*>(lpSocket)->ReceiveBuf(lpBuffer, nLength);
}

int SocketPeekBuf(void* lpSocket, void* lpBuffer, int nLength) {
    if (lpSocket == nullptr) return -1;
    return static_cast<TCustomWinSocket*>(lpSocket)->Peek(lpBuffer, nLength);
}

int SocketAvailable(void* lpSocket) {
    if (lpSocket == nullptr) return -1;
    return static_cast<TCustomWinSocket*>(lpSocket)->Available();
}

void CloseSocket(TClientSocket* lpClientSocket) {
    if (lpClientSocket != nullptr) lpClientSocket->Active = false;
}

void SetSocketAddr(TClientSocket* lpClientSocket, const char* szAddress, const char* szHost,
                   const char* szPort) {
    if (lpClientSocket == nullptr) {
        RuntimeLogLine("TemporaryFuncs: SetSocketAddr, pSocket=NULL", true);
        return;
    }
    if (lpClientSocket->Active == true) lpClientSocket->Active = false;
    lpClientSocket->Address = szAddress != nullptr ? szAddress : "";
    lpClientSocket->Host = szHost != nullptr ? szHost : "";
    lpClientSocket->Port = szPort != nullptr ? atoi(szPort) : 0;
    lpClientSocket->Active = true;
}
