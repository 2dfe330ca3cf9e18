// The memory of another process as the kernel would write it into a core file: every
// readable private mapping and every anonymous shared one, read through /proc/PID/mem, with
// the regions marked "do not dump" (madvise MADV_DONTDUMP, VmFlag "dd") left out unless asked
// for. Used to show that no secret sits in memory a core of the bot would hold.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorbel::test {

struct CoreRegion {
    uint64_t nStart = 0;
    std::string strName;  // the mapping's path or [heap], [stack], ... ("" for anonymous)
    bool fDontDump = false;
    std::string strBytes;
};

class CoreImage {
public:
    // Reads the process's memory (the caller must be allowed to trace it: its parent, or
    // root). With fWithDontDump the "dd" regions are read as well. False with Error() set
    // when the maps cannot be read.
    bool Read(pid_t nPid, bool fWithDontDump = false);
    const std::string& Error() const { return strError; }
    uint64_t Bytes() const;
    std::size_t DontDumpRegions() const { return nDontDump; }

    // Every place the bytes occur, as "name+0xOFFSET: context" (printable bytes shown, the
    // rest as '.'), at most nMax of them.
    std::vector<std::string> Find(const std::string& strNeedle, std::size_t nMax = 8) const;

private:
    std::vector<CoreRegion> vRegions;
    std::size_t nDontDump = 0;
    std::string strError;
};

}  // namespace vorbel::test
