// The secrets' region: a few pages from mmap, left out of core dumps and locked where
// permitted, handed out in fixed slots; and the wipes.
#include "runtime/Secret.h"

#include <sys/mman.h>

#include <cstring>
#include <mutex>

#include "runtime/String.h"

namespace {

constexpr std::size_t kRegionBytes = 4096;
constexpr std::size_t kSlotBytes = SecretText::kMaxLength + 1;
constexpr std::size_t kSlotCount = kRegionBytes / kSlotBytes;
// Deeper than the file readers' buffers (8 KB) and the loaders' frames below the caller, and
// small beside the client threads' 216 KB stacks.
constexpr std::size_t kStackWipeBytes = 24 * 1024;

std::mutex mtxRegion;
char* lpRegion = nullptr;
bool afTaken[kSlotCount] = {};
// Counts the regions released, so that a text knows its slot went with the old one.
unsigned nRegionGeneration = 1;
// A text that finds the region full or unmappable is held here (empty, never written
// through: a write goes nowhere useful but does not corrupt anything).
char abNoSlot[kSlotBytes];

char* MapRegion() {
    void* lpMap = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (lpMap == MAP_FAILED) return nullptr;
    madvise(lpMap, kRegionBytes, MADV_DONTDUMP);
    // Swapped-out pages would put the secrets on disk; a refused lock (limits) is accepted.
    mlock(lpMap, kRegionBytes);
    return static_cast<char*>(lpMap);
}

}  // namespace

void WipeMemory(void* lpData, std::size_t nBytes) {
    if (lpData == nullptr || nBytes == 0) return;
    std::memset(lpData, 0, nBytes);
    asm volatile("" : : "r"(lpData) : "memory");
}

__attribute__((noinline)) void WipeStack() {
    char abStack[kStackWipeBytes];
    WipeMemory(abStack, sizeof abStack);
}

void ReleaseSecrets() {
    std::lock_guard<std::mutex> guard(mtxRegion);
    if (lpRegion == nullptr) return;
    WipeMemory(lpRegion, kRegionBytes);
    munlock(lpRegion, kRegionBytes);
    munmap(lpRegion, kRegionBytes);
    lpRegion = nullptr;
    std::memset(afTaken, 0, sizeof afTaken);
    ++nRegionGeneration;
}

SecretText::~SecretText() { Clear(); }

char* SecretText::Data() const {
    std::lock_guard<std::mutex> guard(mtxRegion);
    if (lpSlot != nullptr && nGeneration == nRegionGeneration) return lpSlot;
    lpSlot = nullptr;
    if (lpRegion == nullptr) lpRegion = MapRegion();
    for (std::size_t i = 0; lpRegion != nullptr && i < kSlotCount; ++i) {
        if (afTaken[i]) continue;
        afTaken[i] = true;
        lpSlot = lpRegion + i * kSlotBytes;
        nGeneration = nRegionGeneration;
        return lpSlot;
    }
    abNoSlot[0] = '\0';
    return abNoSlot;
}

SecretText& SecretText::operator=(const char* szText) {
    char* lpData = Data();
    std::size_t nLength = szText != nullptr ? strnlen(szText, kMaxLength) : 0;
    if (lpData == abNoSlot) return *this;
    std::memmove(lpData, szText, nLength);
    WipeMemory(lpData + nLength, kSlotBytes - nLength);
    return *this;
}

SecretText& SecretText::operator=(const String& strText) { return *this = strText.c_str(); }

void SecretText::Clear() {
    std::lock_guard<std::mutex> guard(mtxRegion);
    if (lpSlot == nullptr || nGeneration != nRegionGeneration) return;
    WipeMemory(lpSlot, kSlotBytes);
    afTaken[(lpSlot - lpRegion) / kSlotBytes] = false;
    lpSlot = nullptr;
}
