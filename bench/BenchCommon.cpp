// Process figures and the result file of the benchmark programs (see BenchCommon.h).
#include "BenchCommon.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>

namespace bench {

// Adds user and system time, whole seconds and microseconds apart: 1.7 s and 0.6 s give 1 s plus
// 1,300,000 µs, which is 2.3 s.
double ProcessCpuSeconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Differences mean something only between two calls on the same thread.
double ThreadCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The second field of statm is the resident size in pages: 256 pages of 4,096 bytes give 1,024
// KiB. Returns -1 if the file cannot be opened or parsed.
long RssKiB() {
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long nSize = 0, nResident = 0;
    if (fscanf(f, "%ld %ld", &nSize, &nResident) != 2) nResident = -1;
    fclose(f);
    return nResident < 0 ? -1 : nResident * (sysconf(_SC_PAGESIZE) / 1024);
}

// An empty path or a failed open leaves lpFile null, and lines then go to standard output alone.
Report::Report(const std::string& strPath) {
    if (!strPath.empty()) lpFile = fopen(strPath.c_str(), "a");
}

Report::~Report() {
    if (lpFile != nullptr) fclose(lpFile);
}

// Both streams are flushed at each line, so finished lines survive a later crash of the program.
void Report::Line(const std::string& strText) {
    fprintf(stdout, "%s\n", strText.c_str());
    fflush(stdout);
    if (lpFile != nullptr) {
        fprintf(lpFile, "%s\n", strText.c_str());
        fflush(lpFile);
    }
}

// Text beyond 4,095 bytes is cut off.
void Report::Printf(const char* szFormat, ...) {
    char szLine[4096];
    va_list args;
    va_start(args, szFormat);
    vsnprintf(szLine, sizeof szLine, szFormat, args);
    va_end(args);
    Line(szLine);
}

void GoalRow(const std::string& strFile, int nGoal, const char* szKey, const std::string& strFigure,
             const std::string& strMeasured, const std::string& strBar, double dRatio, bool fMet) {
    if (strFile.empty()) return;
    FILE* f = fopen(strFile.c_str(), "a");
    if (f == nullptr) return;
    char szRatio[32] = "";
    // A negative ratio leaves the column empty but keeps its tab, so each row has seven columns.
    if (dRatio >= 0) std::snprintf(szRatio, sizeof szRatio, "%.2f", dRatio);
    std::fprintf(f, "%d\t%s\t%s\t%s\t%s\t%s\t%s\n", nGoal, szKey, strFigure.c_str(), strMeasured.c_str(),
                 strBar.c_str(), szRatio, fMet ? "met" : "missed");
    fclose(f);
}

}  // namespace bench
