// The vorbel program: one entry point for the operator's tools. Each subcommand is one row
// of kCommands (name, one-line help, function); the function gets the arguments after the
// subcommand's name (argv[0] is the name) and returns the exit status.
#include <cstdio>
#include <cstring>

namespace {

typedef int (*CommandFunc)(int argc, char** argv);

struct Subcommand {
    const char* szName;
    const char* szHelp;
    CommandFunc lpFunc;
};

}  // namespace

// Subcommands live in tools/<Name>Cmd.cpp; declare each here and add its row below.
int DemoUserCmd(int argc, char** argv);
int RunDevserver(int argc, char** argv);
int ConsoleCmd(int argc, char** argv);
int DocsCmd(int argc, char** argv);
int InitCmd(int argc, char** argv);
int OptionsCmd(int argc, char** argv);
int HostCmd(int argc, char** argv);

namespace {

const Subcommand kCommands[] = {
    {"init", "write a working directory for the bot: options.dat, AccList.ini, ...", InitCmd},
    {"options", "show or change options.dat: options show|set [DIR] (see --help)", OptionsCmd},
    {"devserver", "a local OSCAR server to try the bot against (see --help)", RunDevserver},
    {"console", "run the bot with operator lines from standard input (see --help)", ConsoleCmd},
    {"docs", "the reference tables of the operator's guide, from the code (see --help)", DocsCmd},
    {"demo-user", "scripted ICQ users that enter the chat and talk (the demo)", DemoUserCmd},
    {"host", "load vorbel.so as a game server would, with a sample script (see --help)", HostCmd},
    {"", "", nullptr},  // end of table; rows go above this line
};

void PrintUsage(FILE* f) {
    std::fprintf(f, "usage: vorbel <command> [arguments]\n       vorbel --version\n\ncommands:\n");
    for (const Subcommand& cmd : kCommands) {
        if (cmd.lpFunc) {
            std::fprintf(f, "  %-12s %s\n", cmd.szName, cmd.szHelp);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const char* szCommand = argv[1];
    if (std::strcmp(szCommand, "--version") == 0 || std::strcmp(szCommand, "version") == 0) {
        std::printf("vorbel %s\n", VORBEL_VERSION);
        return 0;
    }
    if (std::strcmp(szCommand, "--help") == 0 || std::strcmp(szCommand, "help") == 0 ||
        std::strcmp(szCommand, "-h") == 0) {
        PrintUsage(stdout);
        return 0;
    }
    for (const Subcommand& cmd : kCommands) {
        if (cmd.lpFunc && std::strcmp(cmd.szName, szCommand) == 0) {
            return cmd.lpFunc(argc - 1, argv + 1);
        }
    }
    std::fprintf(stderr, "vorbel: unknown command '%s'\n", szCommand);
    PrintUsage(stderr);
    return 2;
}
