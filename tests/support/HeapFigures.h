// The allocator's own figures of the process's heap, in bytes. glibc 2.33 added mallinfo2
// (whose fields do not wrap past 4 GiB); the release root's older glibc has only mallinfo,
// whose int fields are wide enough for a test's or a benchmark's heap.
#pragma once

#include <malloc.h>

#include <cstddef>

namespace vorbel {
namespace test {

struct HeapFigures {
    std::size_t nInUse;  // allocated blocks, small and mapped
    std::size_t nHeld;   // what the allocator holds from the system
};

inline HeapFigures ReadHeapFigures() {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 33)
    struct mallinfo2 mi = mallinfo2();
#else
    struct mallinfo mi = mallinfo();
#endif
    return {static_cast<std::size_t>(mi.uordblks) + static_cast<std::size_t>(mi.hblkhd),
            static_cast<std::size_t>(mi.arena) + static_cast<std::size_t>(mi.hblkhd)};
}

}  // namespace test
}  // namespace vorbel
