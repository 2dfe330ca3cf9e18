/*
 * Formats stopped exceptions into a stack buffer and keeps the injection name RunGuarded checks at
 * each entry. That name comes from the environment at load, until SetThrowAtEntry replaces it.
 */
#include "runtime/Barrier.h"
#include "runtime/LogSink.h"
#include "runtime/TickLayout.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

const char* ReadThrowAtEntry() {
    const char* sz = std::getenv("VORBEL_TEST_THROW_AT");
    // An empty variable counts as unset.
    return sz != nullptr && sz[0] != '\0' ? sz : nullptr;
}

}  // namespace

// Read by every entry: beside the every-tick flag.
VORBEL_TICK_FLAGS std::atomic<const char*> szThrowAtEntry{ReadThrowAtEntry()};

// Only the pointer is stored, so the string must outlive its use here.
void SetThrowAtEntry(const char* szEntry) { szThrowAtEntry = szEntry; }

void ThrowIfInjected(const char* szEntry) {
    const char* szAt = szThrowAtEntry.load();
    if (szAt != nullptr && std::strcmp(szAt, szEntry) == 0) {
        throw std::runtime_error("injected at " + std::string(szEntry));
    }
}

void ReportStoppedException(const char* szEntry, const char* szWhat) noexcept {
    char szLine[512];
    int n = std::snprintf(szLine, sizeof szLine, "icq_plug: %s: exception stopped: %s\n", szEntry,
                          szWhat != nullptr ? szWhat : "not a standard exception");
    if (n < 0) return;
    // snprintf returns the untruncated length: for 600, the buffer holds 511 characters.
    size_t nLength = static_cast<size_t>(n) < sizeof szLine ? static_cast<size_t>(n)
                                                            : sizeof szLine - 1;
    // Truncation cuts off the newline, so the last character kept gives way to one.
    if (szLine[nLength - 1] != '\n') szLine[nLength - 1] = '\n';
    WriteToStandardError(szLine, nLength);
}
