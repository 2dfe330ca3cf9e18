// Unloading while connected and sending: after the host's Unload no thread of the library
// runs, so the host may unmap it and keep running; also while a connect gets no answer.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "e2e/test_session_harness.h"
#include "support/LoopbackPeer.h"
#include "support/ScriptedUser.h"

using session::BotConfig;
using session::BotUnderTest;
using vorbel::test::LocalServer;
using vorbel::test::ScriptedUser;

namespace {

bool IsMapped(const std::string& strPath) {
    std::ifstream maps("/proc/self/maps");
    std::string strLine;
    while (std::getline(maps, strLine))
        if (strLine.find(strPath) != std::string::npos) return true;
    return false;
}

// Unloads within the bound, then closes the host's handle: no thread of the library is left
// and the library is no longer mapped.
void UnloadAndUnmap(BotUnderTest& bot, int nBaseThreads) {
    auto started = std::chrono::steady_clock::now();
    bot.Unload();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              6.0);
    EXPECT_EQ(session::QuietThreadCount(), nBaseThreads);
    EXPECT_EQ(bot.CountConsole("did not end in time"), 0u) << bot.Console();

    void* lpHandle = dlopen(bot.LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lpHandle, nullptr);
    dlclose(lpHandle);
    dlclose(lpHandle);  // the stand-in's own reference
    EXPECT_FALSE(IsMapped(bot.LibraryPath()));
}

// The bound the README gives for Unload, whatever the network and the name servers do.
constexpr double kUnloadBoundSeconds = 15.0;

bool WriteText(const std::string& strPath, const std::string& strText) {
    std::ofstream out(strPath);
    out << strText;
    return static_cast<bool>(out);
}

// Network and mount namespaces of this process's own: as root, or through a user namespace.
bool EnterNamespaces() {
    uid_t nUid = geteuid();
    gid_t nGid = getegid();
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) == 0) return true;
    return unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) == 0 &&
           WriteText("/proc/self/setgroups", "deny") &&
           WriteText("/proc/self/uid_map", "0 " + std::to_string(nUid) + " 1") &&
           WriteText("/proc/self/gid_map", "0 " + std::to_string(nGid) + " 1");
}

bool LoopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr = {};
    std::strcpy(ifr.ifr_name, "lo");
    bool fUp = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
               (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) close(fd);
    return fUp;
}

// This process in namespaces of its own, loopback up, and /etc/resolv.conf naming only
// 127.0.0.1; false when the system allows none of that. VORBEL_TEST_RESOLVER_ISOLATED=1 says
// that whoever started the test has done the namespaces and resolv.conf already (a chroot,
// such as the release root, cannot from inside).
bool IsolateResolver(const std::string& strResolvConf) {
    const char* szIsolated = std::getenv("VORBEL_TEST_RESOLVER_ISOLATED");
    if (szIsolated == nullptr || std::strcmp(szIsolated, "1") != 0) {
        if (!EnterNamespaces() || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(strResolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    return LoopbackUp();
}

// Answers every query waiting on the name server's socket with SERVFAIL.
void FailPendingQueries(int fdServer) {
    unsigned char abQuery[512];
    sockaddr_in saFrom = {};
    socklen_t nFrom = sizeof saFrom;
    ssize_t n;
    while ((n = recvfrom(fdServer, abQuery, sizeof abQuery, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&saFrom), &nFrom)) >= 12) {
        abQuery[2] |= 0x80;                                                // a response
        abQuery[3] = static_cast<unsigned char>((abQuery[3] & 0xF0) | 2);  // SERVFAIL
        sendto(fdServer, abQuery, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&saFrom),
               nFrom);
        nFrom = sizeof saFrom;
    }
}

// The child's side of the lookup test; its exit code says what failed (77: no namespaces).
int UnloadDuringASilentLookup(const std::string& strDir) {
    const std::string strResolvConf = strDir + "/resolv.conf";
    if (!WriteText(strResolvConf, "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"))
        return 2;
    if (!IsolateResolver(strResolvConf)) return 77;
    // The name server: reads and, until told otherwise, never answers.
    int fdServer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in saServer = {};
    saServer.sin_family = AF_INET;
    saServer.sin_port = htons(53);
    saServer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fdServer < 0 ||
        bind(fdServer, reinterpret_cast<sockaddr*>(&saServer), sizeof saServer) != 0)
        return 77;
    const int nBaseThreads = session::QuietThreadCount();

    LocalServer server;  // not started: the login host is a name nobody resolves
    BotConfig config;
    config.strLoginHost = "login.vorbel.test:5190";
    BotUnderTest bot(config, server);
    if (!bot.Start()) return 3;
    // The connect timer's lookup reaches the name server.
    pollfd pfd = {fdServer, POLLIN, 0};
    if (poll(&pfd, 1, 30000) != 1) return 4;

    auto started = std::chrono::steady_clock::now();
    bot.Host().RemoveScript(bot.Script());
    bot.Unload();
    double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "Unload took %.2f s\n", dSeconds);
    if (dSeconds >= kUnloadBoundSeconds) return 5;
    void* lpHandle = dlopen(bot.LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (lpHandle == nullptr) return 6;
    dlclose(lpHandle);
    dlclose(lpHandle);  // the stand-in's own reference
    if (IsMapped(bot.LibraryPath())) return 7;

    // Now the name server answers: the abandoned lookup ends in the C library, which then
    // lets its resolver thread go, and this process lives on without the library.
    bool fBack = vorbel::test::WaitFor(
        [&] {
            FailPendingQueries(fdServer);
            return session::QuietThreadCount(200) <= nBaseThreads;
        },
        120000);
    close(fdServer);
    return fBack ? 0 : 8;
}

}  // namespace

TEST(SessionUnload, UnloadingWhileTheNameServerNeverAnswersReturnsWithinTheBound) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under ThreadSanitizer the lookup blocks its caller (runtime/NameLookup.cpp)";
#endif
    char szDir[] = "/tmp/vorbel-resolv-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    fflush(nullptr);
    pid_t nChild = fork();
    ASSERT_GE(nChild, 0);
    if (nChild == 0) _exit(UnloadDuringASilentLookup(szDir));
    int nStatus = 0;
    ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
    std::remove((std::string(szDir) + "/resolv.conf").c_str());
    rmdir(szDir);
    ASSERT_TRUE(WIFEXITED(nStatus))
        << "ended by signal " << (WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) : 0);
    if (WEXITSTATUS(nStatus) == 77) GTEST_SKIP() << "no network and mount namespaces here";
    // 4: no query reached the name server; 5: Unload past its bound; 6, 7: the library not
    // unmapped; 8: the resolver's thread still there two minutes after the answer.
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
}

TEST(SessionUnload, UnloadingWhileSendingLeavesNoThreadAndTheHostRunsOn) {
    LocalServer server;
    server.AddAccount(session::kBotUin, session::kBotPassword, session::kBotNick);
    server.AddAccount("100002", "annpass", "Ann");
    ASSERT_TRUE(server.Start());
    ScriptedUser ann("100002", "annpass");
    ASSERT_TRUE(ann.Login(server));
    const int nBaseThreads = session::QuietThreadCount();

    BotConfig config;
    config.vContacts = {{"100002", "Ann"}};
    config.nTimeSndPing = 4;
    config.nTimeWaitPing = 3;
    BotUnderTest bot(config, server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", 15000)) << bot.Console();
    ann.SendText(session::kBotUin, "/in");
    ASSERT_TRUE(ann.WaitMessage(".", 10000, session::kBotUin)) << bot.Console();

    // Keep the queue busy right up to the unload.
    for (int i = 0; i < 40; ++i) {
        bot.Host().CallNative(bot.Script(), "icqsendmessage", {"line " + std::to_string(i)});
        bot.Host().Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(ann.WaitMessage("line", 10000, session::kBotUin));

    // The host's order at shut-down: scripts first, then the plugin, then the library.
    bot.Host().RemoveScript(bot.Script());
    ASSERT_NO_FATAL_FAILURE(UnloadAndUnmap(bot, nBaseThreads));

    // Past a few keep-alive periods: nothing of the library wakes up.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(session::QuietThreadCount(), nBaseThreads);
    EXPECT_TRUE(server.WaitOffline(session::kBotUin, 5000));
}

TEST(SessionUnload, UnloadingWhileTheConnectGetsNoAnswerEndsItWithinTheBound) {
    vorbel::test::HangingLoopbackListener hanging;
    ASSERT_TRUE(hanging.Hangs());
    LocalServer server;  // not started: the login host is the silent listener
    const int nBaseThreads = session::QuietThreadCount();

    BotConfig config;
    config.strLoginHost = "127.0.0.1:" + std::to_string(hanging.Port());
    BotUnderTest bot(config, server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(bot.WaitConsole("Connection on-time", 15000)) << bot.Console();
    // Let the connect reach its wait for the handshake.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    bot.Host().RemoveScript(bot.Script());
    ASSERT_NO_FATAL_FAILURE(UnloadAndUnmap(bot, nBaseThreads));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(session::QuietThreadCount(), nBaseThreads);
}
