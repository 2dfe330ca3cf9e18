// `vorbel devserver`: the local OSCAR server as a program, so the bot (or any ICQ client)
// can be tried without an account anywhere. Control commands come on standard input.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/devserver/Charset.h"
#include "tools/devserver/Control.h"
#include "tools/devserver/Server.h"

// Collects the command line into ServerOptions and an AccountStore, and only then builds the
// server, hands it the accounts, opens both services and runs it until it is stopped. SIGINT and
// SIGTERM reach the running server through a global pointer, as a signal handler gets no context
// of its own. Standard input carries the control commands, standard output their replies, the
// ready line and the final counters, while errors go to standard error. The exit status is 2 for
// bad arguments, 1 when the services cannot be opened and 0 after a normal stop or the help text.
int RunDevserver(int argc, char** argv);

namespace {

// Does not own the server, which lives on the stack of RunDevserver. Set only around Run, and null
// at other times.
devserver::Server* g_server = nullptr;

// Runs in signal context and may interrupt the program at any instruction, so anything added here,
// or to what Stop does, must be async-signal-safe: no printing, no allocation, no locks.
extern "C" void OnStopSignal(int) {
    if (g_server) g_server->Stop();
}

const char kUsage[] =
    "usage: vorbel devserver [options]\n"
    "\n"
    "A local OSCAR (ICQ) server: a login service (the roasted and the MD5 login) and a BOS\n"
    "service on this machine, with server-side lists, message routing, presence,\n"
    "authorisation, rate limits and faults on demand; requests it does not serve get an\n"
    "error SNAC. Point the bot's login host at it (see the README).\n"
    "\n"
    "options:\n"
    "  --accounts FILE        accounts, one \"UIN password nick\" per line (the nick is the\n"
    "                         rest of the line, CP1251 allowed; '#' starts a comment)\n"
    "  --account UIN:PASSWORD:NICK\n"
    "                         one more account (may be repeated)\n"
    "  --bind ADDRESS         IPv4 address to listen on (default 127.0.0.1)\n"
    "  --login-port N         login service port (default 5190; 0 picks a free one)\n"
    "  --bos-port N           BOS service port (default 5191; 0 picks a free one)\n"
    "  --advertise HOST       host named in the login reply's BOS address (default: the\n"
    "                         bind address, or 127.0.0.1 when binding to 0.0.0.0)\n"
    "  --profile NAME|FILE    rate classes: \"default\" (message sends in class 3),\n"
    "                         \"no-class3\", or a file of lines\n"
    "                           class ID WINDOW CLEAR ALERT LIMIT DISCONNECT MAX\n"
    "                           member ID FAMILY/SUBTYPE ...\n"
    "  --no-rate-limits       announce the classes but do not enforce them\n"
    "  --state FILE           keep the server-side lists in FILE (loaded at start,\n"
    "                         saved on every change)\n"
    "  --help                 this text\n"
    "\n"
    "When both services listen, one line \"ready login HOST:PORT bos HOST:PORT\" goes to\n"
    "standard output; log lines (texts in UTF-8) go to standard error. Ctrl-C, SIGTERM or\n"
    "\"quit\" stop the server and print the counters per UIN.\n"
    "\n"
    "control commands (one per line on standard input; replies on standard output):\n";

// Accepts a decimal number from 0 to 65535 and leaves out untouched otherwise. Empty text fails on
// the first test and "80x" on the second, as end stops at the x. "-1" is refused as well, because
// strtoul wraps it to a huge value.
bool ParsePort(const char* text, uint16_t& out) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (!*text || *end || v > 65535) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

// Rewrites the argument as a line of the accounts file, so both ways of giving an account share
// one parser: "100:pw:Ann Lee" becomes "100 pw Ann Lee". Only the first two colons separate, so
// the nick may hold spaces and further colons.
bool AddAccountArg(devserver::AccountStore& store, const std::string& account, std::string& error) {
    size_t a = account.find(':');
    size_t b = a == std::string::npos ? a : account.find(':', a + 1);
    if (b == std::string::npos) {
        error = "--account expects UIN:PASSWORD:NICK, got " + account;
        return false;
    }
    // The nick is converted because account lines hold it in CP1251, while the argument is taken
    // as UTF-8.
    std::string line = account.substr(0, a) + " " + account.substr(a + 1, b - a - 1) + " " +
                       devserver::Utf8ToCp1251(account.substr(b + 1));
    return store.ParseAccounts(line, error);
}

// Asks through the same entry point as the control command, so the server object must still exist,
// though it no longer runs.
void PrintCounters(devserver::Server& server) {
    std::string all = server.Control("counters");
    // Adds a line end only when the reply is not empty and lacks one.
    std::printf("counters:\n%s%s", all.c_str(), all.empty() || all.back() == '\n' ? "" : "\n");
    std::fflush(stdout);
}

}  // namespace

int RunDevserver(int argc, char** argv) {
    devserver::ServerOptions options;
    devserver::AccountStore accounts;
    std::string error;
    bool haveAccounts = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Only looks ahead; i stays put until a branch has used the value and steps over it. It is
        // null after the last argument, which need() reports.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto need = [&](const char* what) {
            if (value) return true;
            std::fprintf(stderr, "vorbel devserver: %s needs %s\n", arg.c_str(), what);
            return false;
        };
        if (arg == "--help" || arg == "-h") {
            std::printf("%s%s", kUsage, devserver::ControlHelp().c_str());
            return 0;
        } else if (arg == "--accounts") {
            if (!need("a file")) return 2;
            if (!accounts.LoadAccountsFile(value, error)) {
                std::fprintf(stderr, "vorbel devserver: %s\n", error.c_str());
                return 2;
            }
            haveAccounts = true;
            ++i;
        } else if (arg == "--account") {
            if (!need("UIN:PASSWORD:NICK")) return 2;
            if (!AddAccountArg(accounts, value, error)) {
                std::fprintf(stderr, "vorbel devserver: %s\n", error.c_str());
                return 2;
            }
            haveAccounts = true;
            ++i;
        } else if (arg == "--bind") {
            if (!need("an address")) return 2;
            options.bindAddress = value;
            ++i;
        } else if (arg == "--login-port" || arg == "--bos-port") {
            if (!need("a port")) return 2;
            // Bound to the option that was named, so both flags share one check; a failed parse
            // leaves the default in place.
            uint16_t& port = arg == "--login-port" ? options.loginPort : options.bosPort;
            if (!ParsePort(value, port)) {
                std::fprintf(stderr, "vorbel devserver: %s: not a port: %s\n", arg.c_str(), value);
                return 2;
            }
            ++i;
        } else if (arg == "--advertise") {
            if (!need("a host")) return 2;
            options.advertisedHost = value;
            ++i;
        } else if (arg == "--profile") {
            if (!need("a name or a file")) return 2;
            if (!devserver::RateProfile::Load(value, options.profile, error)) {
                std::fprintf(stderr, "vorbel devserver: --profile: %s\n", error.c_str());
                return 2;
            }
            ++i;
        } else if (arg == "--no-rate-limits") {
            options.rateEnforcement = false;
        } else if (arg == "--state") {
            if (!need("a file")) return 2;
            options.stateFile = value;
            ++i;
        } else {
            std::fprintf(stderr, "vorbel devserver: unknown option %s (see --help)\n", arg.c_str());
            return 2;
        }
    }
    // Only a notice: the server starts without accounts, since they can be added while it runs.
    if (!haveAccounts)
        std::fprintf(stderr, "vorbel devserver: no accounts given; add them with \"add\" on "
                             "standard input or use --accounts FILE\n");

    devserver::Server server(options);
    // The accounts were gathered in a store of their own because the server can be built only once
    // all options are known. They go in before Open, so no client can connect ahead of them.
    for (const auto& kv : accounts.All()) server.PutAccount(kv.second);
    if (!server.Open(error)) {
        std::fprintf(stderr, "vorbel devserver: %s\n", error.c_str());
        return 1;
    }
    server.AttachControl(STDIN_FILENO, STDOUT_FILENO);

    // Set before the handlers are installed, so a signal caught by them finds the server.
    g_server = &server;
    struct sigaction sa;
    // Leaves sa_flags at zero, thus without SA_RESTART: a signal interrupts a blocking system call
    // instead of having it resumed.
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A write to a connection or pipe whose other end is closed then fails with EPIPE instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Printed after Open, so whoever reads this line can connect. The ports come from the server
    // and not from the options, where 0 only asks for a free one.
    std::printf("ready login %s:%u bos %s:%u\n", options.bindAddress.c_str(), server.LoginPort(),
                options.bindAddress.c_str(), server.BosPort());
    // Standard output is fully buffered when it is a pipe, and a program waiting for the ready
    // line would not see it while Run blocks.
    std::fflush(stdout);
    server.Run();
    // The handlers stay installed, so a second Ctrl-C during the printout now does nothing, and
    // none can reach the server once it is destroyed on return.
    g_server = nullptr;
    PrintCounters(server);
    return 0;
}
