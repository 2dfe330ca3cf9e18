// Reads another process's memory the way a core dump takes it (see CoreImage.h).
#include "support/CoreImage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vorbel::test {

namespace {

// One entry of smaps. The range is [nStart, nEnd); the permissions and name come from the entry's
// first line, strFlags from its later VmFlags line.
struct Mapping {
    uint64_t nStart = 0;
    uint64_t nEnd = 0;
    std::string strPerms;
    std::string strName;
    std::string strFlags;
};

// Compares whole words, so a flag is not found inside a longer one. Stream extraction skips the
// space left after "VmFlags:".
bool HasFlag(const std::string& strFlags, const char* szFlag) {
    std::istringstream in(strFlags);
    std::string strWord;
    while (in >> strWord)
        if (strWord == szFlag) return true;
    return false;
}

// The kernel dumps private mappings (those written to; reading all of them is stricter) and
// anonymous shared memory, never I/O or raw page-frame mappings.
bool Dumped(const Mapping& m) {
    // Permissions look like "rw-p": the first character tells whether the mapping is readable, the
    // fourth whether it is private (p) or shared (s).
    if (m.strPerms.size() < 4 || m.strPerms[0] != 'r') return false;
    if (HasFlag(m.strFlags, "io") || HasFlag(m.strFlags, "pf")) return false;
    if (m.strName == "[vsyscall]" || m.strName == "[vvar]") return false;
    if (m.strPerms[3] == 'p') return true;
    // Only shared mappings get this far. No name, a deleted backing file or a System V segment
    // counts as anonymous memory; a shared mapping of an ordinary file is left out.
    return m.strName.empty() || m.strName.find("(deleted)") != std::string::npos ||
           m.strName.compare(0, 5, "/SYSV") == 0 || m.strName == "[anon_shmem]";
}

std::vector<Mapping> ReadSmaps(pid_t nPid, std::string& strError) {
    std::vector<Mapping> vMaps;
    std::ifstream in("/proc/" + std::to_string(nPid) + "/smaps");
    if (!in) {
        strError = "cannot read /proc/" + std::to_string(nPid) + "/smaps";
        return vMaps;
    }
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, 8, "VmFlags:") == 0) {
            // VmFlags follows the first line of the mapping it describes, so it belongs to the
            // last one added.
            if (!vMaps.empty()) vMaps.back().strFlags = strLine.substr(8);
            continue;
        }
        unsigned long long nStart = 0, nEnd = 0;
        char szPerms[8] = {};
        // sscanf does not count %n in its result, so a value still 0 shows that the scan stopped
        // before the name. Lines such as "Size: 4 kB" fail the conversions and are skipped.
        int nNameAt = 0;
        // A mapping's first line: "start-end perms offset dev inode [name]".
        if (std::sscanf(strLine.c_str(), "%llx-%llx %7s %*s %*s %*s %n", &nStart, &nEnd, szPerms,
                        &nNameAt) < 3 ||
            nNameAt == 0)
            continue;
        Mapping m;
        m.nStart = nStart;
        m.nEnd = nEnd;
        m.strPerms = szPerms;
        // For an anonymous mapping nNameAt is the line's length, which makes the name empty.
        m.strName = strLine.substr(static_cast<std::size_t>(nNameAt));
        vMaps.push_back(m);
    }
    return vMaps;
}

}  // namespace

bool CoreImage::Read(pid_t nPid, bool fWithDontDump) {
    vRegions.clear();
    nDontDump = 0;
    std::vector<Mapping> vMaps = ReadSmaps(nPid, strError);
    if (vMaps.empty()) {
        if (strError.empty()) strError = "no mappings";
        return false;
    }
    int hMem = open(("/proc/" + std::to_string(nPid) + "/mem").c_str(), O_RDONLY);
    if (hMem < 0) {
        strError = std::string("cannot open the process's memory: ") + std::strerror(errno);
        return false;
    }
    for (const Mapping& m : vMaps) {
        if (!Dumped(m)) continue;
        bool fDontDump = HasFlag(m.strFlags, "dd");
        // Counted before the skip, so DontDumpRegions() gives the same figure whether or not these
        // regions are read.
        if (fDontDump) ++nDontDump;
        if (fDontDump && !fWithDontDump) continue;
        CoreRegion region;
        region.nStart = m.nStart;
        region.strName = m.strName;
        region.fDontDump = fDontDump;
        region.strBytes.resize(static_cast<std::size_t>(m.nEnd - m.nStart));
        std::size_t nDone = 0;
        while (nDone < region.strBytes.size()) {
            // The file offset in /proc/PID/mem is the virtual address. A short read continues
            // where it stopped: after 0x2000 bytes of a 0x3000 region, the next starts at nStart +
            // 0x2000.
            ssize_t n = pread64(hMem, &region.strBytes[nDone], region.strBytes.size() - nDone,
                                static_cast<off64_t>(m.nStart + nDone));
            if (n <= 0) break;
            nDone += static_cast<std::size_t>(n);
        }
        // A region unmapped meanwhile keeps what was read.
        region.strBytes.resize(nDone);
        vRegions.push_back(std::move(region));
    }
    close(hMem);
    return true;
}

// Sums the bytes actually read, which can be less than the mappings' sizes.
uint64_t CoreImage::Bytes() const {
    uint64_t nTotal = 0;
    for (const CoreRegion& region : vRegions) nTotal += region.strBytes.size();
    return nTotal;
}

std::vector<std::string> CoreImage::Find(const std::string& strNeedle, std::size_t nMax) const {
    std::vector<std::string> vFound;
    // An empty needle would match at every position.
    if (strNeedle.empty()) return vFound;
    for (const CoreRegion& region : vRegions) {
        // Advances by one byte, so overlapping matches are reported too: "aa" in "aaa" is found at
        // 0 and 1.
        for (std::size_t nAt = region.strBytes.find(strNeedle); nAt != std::string::npos;
             nAt = region.strBytes.find(strNeedle, nAt + 1)) {
            if (vFound.size() >= nMax) return vFound;
            // Up to 48 bytes are shown on either side. A needle of 8 bytes at 100 gives 104 bytes
            // from 52; at 10 the context starts at 0, and substr cuts it at the region's end.
            std::size_t nFrom = nAt >= 48 ? nAt - 48 : 0;
            std::string strContext = region.strBytes.substr(nFrom, strNeedle.size() + 96);
            for (char& c : strContext)
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
                    c = '.';
            // Two 16-digit addresses with their punctuation and " dd" take 45 characters, so 64 is
            // enough.
            char szWhere[64];
            std::snprintf(szWhere, sizeof szWhere,
                          "+0x%llx (0x%llx)%s: ", static_cast<unsigned long long>(nAt),
                          static_cast<unsigned long long>(region.nStart + nAt),
                          region.fDontDump ? " dd" : "");
            vFound.push_back((region.strName.empty() ? "[anon]" : region.strName) + szWhere +
                             strContext);
        }
    }
    return vFound;
}

}  // namespace vorbel::test
