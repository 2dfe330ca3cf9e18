// The exception barrier of every way into the library from outside: the host's exports, the
// natives, the bodies of the library's threads and the timer callbacks. No exception may
// reach the host (its frames know nothing of this library's C++ runtime) or end a thread
// through std::terminate: what arrives here becomes one console line and a neutral result.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <utility>

// Writes "icq_plug: <entry>: exception stopped: <what>" to standard error in one write; no
// allocation, no lock. szWhat may be null (not a std::exception).
void ReportStoppedException(const char* szEntry, const char* szWhat) noexcept;

// A test hook: VORBEL_TEST_THROW_AT=<entry> in the environment when the library is loaded
// makes that entry throw std::runtime_error behind its barrier ("thread" for every thread
// body, "timer" for every timer callback, otherwise an export's or a native's name). Tests
// linked with the library's code set it with SetThrowAtEntry (nullptr: none).
extern std::atomic<const char*> szThrowAtEntry;
void SetThrowAtEntry(const char* szEntry);
void ThrowIfInjected(const char* szEntry);

// The entry's name, given as such or by a function that looks it up (called only when the
// name is needed: an exception, or the test hook set).
inline const char* EntryName(const char* szEntry) { return szEntry; }
inline const char* EntryName(const char* (*fnEntry)()) { return fnEntry(); }

// Runs fnBody() and returns its result, or rNeutral after an exception. Cancellation and
// pthread_exit unwind as "forced unwinding", which must pass on.
template <typename R, typename F, typename E = const char*>
R RunGuarded(E entry, R rNeutral, F&& fnBody) {
    try {
        if (szThrowAtEntry.load(std::memory_order_relaxed) != nullptr) {
            ThrowIfInjected(EntryName(entry));
        }
        return std::forward<F>(fnBody)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        ReportStoppedException(EntryName(entry), e.what());
    } catch (...) {
        ReportStoppedException(EntryName(entry), nullptr);
    }
    return rNeutral;
}

// The same for a body without a result.
template <typename F>
void RunGuarded(const char* szEntry, F&& fnBody) {
    RunGuarded(szEntry, 0, [&] {
        std::forward<F>(fnBody)();
        return 0;
    });
}
