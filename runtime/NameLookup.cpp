#include "runtime/NameLookup.h"

#include <dlfcn.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

// ThreadSanitizer cannot follow a thread that the C library starts by itself (it would run
// unknown to the sanitizer and crash in its allocator): under it the lookup blocks the
// caller, and a stop is seen only when the resolver returns.
#if defined(__SANITIZE_THREAD__)
#define VORBEL_LOOKUP_ON_CALLER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORBEL_LOOKUP_ON_CALLER 1
#endif
#endif

namespace {

#ifndef VORBEL_LOOKUP_ON_CALLER
// One request as the resolver thread sees it: it writes ar_result while the lookup runs, so
// the block lives until the lookup is known to be over.
struct PendingLookup {
    gaicb cbRequest;
    addrinfo aiHints;
    std::string strName;
};

// Before glibc 2.34 the resolver thread runs code of libanl, which this library brings in:
// marked never to be unloaded, it outlives this library's unmapping with an abandoned lookup.
// (From 2.34 on that code is in the C library itself and libanl is an empty stub.)
void KeepResolverLibrary() {
    static std::once_flag onceKept;
    std::call_once(onceKept, [] {
        void* lpLibrary = dlopen("libanl.so.1", RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        if (lpLibrary != nullptr) dlclose(lpLibrary);
    });
}

#endif

bool CopyFirstAddress(const addrinfo* lpList, in_addr* lpAddress) {
    for (const addrinfo* lp = lpList; lp != nullptr; lp = lp->ai_next) {
        if (lp->ai_family == AF_INET && lp->ai_addr != nullptr &&
            lp->ai_addrlen >= sizeof(sockaddr_in)) {
            std::memcpy(lpAddress, &reinterpret_cast<const sockaddr_in*>(lp->ai_addr)->sin_addr,
                        sizeof(in_addr));
            return true;
        }
    }
    return false;
}

#ifndef VORBEL_LOOKUP_ON_CALLER
// Ends the wait for a lookup still under way: a request the resolver had not started is
// withdrawn and freed; one it works on is left to it (its few bytes are not freed).
void Abandon(PendingLookup* lpPending) {
    int nCancel = gai_cancel(&lpPending->cbRequest);
    if (nCancel == EAI_NOTCANCELED) return;
    if (nCancel == EAI_ALLDONE && lpPending->cbRequest.ar_result != nullptr) {
        freeaddrinfo(lpPending->cbRequest.ar_result);
    }
    delete lpPending;
}
#endif

}  // namespace

#ifdef VORBEL_LOOKUP_ON_CALLER
LookupResult LookUpHost(const char* szHost, in_addr* lpAddress, int nTimeoutMs,
                        const std::function<bool()>& fnStopped) {
    addrinfo aiHints;
    std::memset(&aiHints, 0, sizeof aiHints);
    aiHints.ai_family = AF_INET;
    aiHints.ai_socktype = SOCK_STREAM;
    addrinfo* lpList = nullptr;
    bool fFound = getaddrinfo(szHost, nullptr, &aiHints, &lpList) == 0 &&
                  CopyFirstAddress(lpList, lpAddress);
    if (lpList != nullptr) freeaddrinfo(lpList);
    if (fnStopped()) return LookupResult::kStopped;
    return fFound ? LookupResult::kFound : LookupResult::kFailed;
}
#else
LookupResult LookUpHost(const char* szHost, in_addr* lpAddress, int nTimeoutMs,
                        const std::function<bool()>& fnStopped) {
    KeepResolverLibrary();
    PendingLookup* lpPending = new (std::nothrow) PendingLookup();
    if (lpPending == nullptr) return LookupResult::kFailed;
    lpPending->strName = szHost;
    lpPending->aiHints.ai_family = AF_INET;
    lpPending->aiHints.ai_socktype = SOCK_STREAM;
    lpPending->cbRequest.ar_name = lpPending->strName.c_str();
    lpPending->cbRequest.ar_request = &lpPending->aiHints;
    gaicb* alpList[1] = {&lpPending->cbRequest};
    // No notification: it would call into this library from the resolver's thread.
    sigevent seNone;
    std::memset(&seNone, 0, sizeof seNone);
    seNone.sigev_notify = SIGEV_NONE;
    if (getaddrinfo_a(GAI_NOWAIT, alpList, 1, &seNone) != 0) {
        delete lpPending;
        return LookupResult::kFailed;
    }
    auto tpDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        int nState = gai_error(&lpPending->cbRequest);
        if (nState != EAI_INPROGRESS) {
            bool fFound = nState == 0 &&
                          CopyFirstAddress(lpPending->cbRequest.ar_result, lpAddress);
            if (lpPending->cbRequest.ar_result != nullptr)
                freeaddrinfo(lpPending->cbRequest.ar_result);
            delete lpPending;
            return fFound ? LookupResult::kFound : LookupResult::kFailed;
        }
        if (fnStopped()) {
            Abandon(lpPending);
            return LookupResult::kStopped;
        }
        if (std::chrono::steady_clock::now() >= tpDeadline) {
            Abandon(lpPending);
            return LookupResult::kFailed;
        }
        const gaicb* const alpWait[1] = {&lpPending->cbRequest};
        timespec tsSlice = {0, kLookupSliceMs * 1000000L};
        gai_suspend(alpWait, 1, &tsSlice);
    }
}
#endif
