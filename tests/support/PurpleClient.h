// A real ICQ client for the tests: tests/realclient/purple_client, a headless program on
// libpurple with the ICQ protocol plugin of Debian 11's libpurple0 (fetched by
// scripts/install-icq-client.sh), run as a child process. Its users sign on with the MD5
// login to a server on this machine; the test drives it by command lines and reads what
// its users see from its report lines (see the program's header for both).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace vorbel {
namespace test {

class PurpleClient {
public:
    // Where the program and the plugin are, as the build found them; empty when missing.
    static std::string ProgramPath();
    static std::string PluginDir();

    explicit PurpleClient(uint16_t loginPort);
    ~PurpleClient();  // "quit", then waits for the child (killing it if it hangs)
    PurpleClient(const PurpleClient&) = delete;
    PurpleClient& operator=(const PurpleClient&) = delete;

    // Starts the child and waits for its "ready"; false with a reason in Error().
    bool Start();
    const std::string& Error() const { return strError; }

    // Sends one command line and waits until the client reports it done.
    bool Command(const std::string& strLine);
    // A user's received message as shown, "\n" for line breaks (see the program's escapes).
    struct Im {
        std::string strAccount, strFrom, strText;
    };
    // Waits for a report line that starts with strPrefix; false on time-out.
    bool WaitReport(const std::string& strPrefix, int nTimeoutMs);
    // Waits until an IM to strAccount matches; the first one that does is returned.
    bool WaitIm(const std::function<bool(const Im&)>& match, int nTimeoutMs, Im* lpIm = nullptr);
    std::vector<Im> Ims() const;
    // Every report line so far, and the client's standard error (libpurple's debug output
    // when VORBEL_PURPLE_DEBUG is set), for failure messages.
    std::string Transcript() const;

private:
    void ReadLoop();
    bool WaitFor(const std::function<bool()>& pred, int nTimeoutMs);

    uint16_t wLoginPort;
    TempDir home;  // libpurple's settings directory, and the child's standard error
    std::string strError;
    pid_t nPid = -1;
    int fdIn = -1;
    int fdOut = -1;
    std::thread thReader;
    mutable std::mutex mtx;  // guards the reports
    std::condition_variable cvReports;
    std::vector<std::string> vReports;
    bool fEnded = false;
};

}  // namespace test
}  // namespace vorbel
