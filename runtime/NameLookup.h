// Host-name lookups that a stop can end. The system's resolver has no bound of its own that
// a caller controls (a name server that never answers holds it for its timeouts times its
// attempts), and a thread blocked in it cannot be ended; so the lookup runs on the C
// library's own resolver thread (getaddrinfo_a), and the caller only waits for its answer,
// in short slices, until the answer, a stop or its deadline. An abandoned lookup goes on in
// the C library alone: no code of this library is on that thread's stack, and the request's
// storage is left to it, so the host may unmap this library while the lookup still runs.
#pragma once

#include <netinet/in.h>

#include <functional>

enum class LookupResult { kFound, kFailed, kStopped };

// How often a waiting lookup looks at its stop condition.
constexpr int kLookupSliceMs = 50;

// The first IPv4 address of szHost into *lpAddress (kFound); kFailed when the name does not
// resolve or nTimeoutMs pass first; kStopped as soon as fnStopped() holds.
LookupResult LookUpHost(const char* szHost, in_addr* lpAddress, int nTimeoutMs,
                        const std::function<bool()>& fnStopped);
