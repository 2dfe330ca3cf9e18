/* A game-server host in plain C, as small as a real one: it sets SIGPIPE and SIGTERM the way
 * the mode says, loads vorbel.so, lets the bot sign on to the local server (the vorbel
 * program's devserver), unloads, closes the library and checks that it is unmapped; then it
 * writes to a pipe without a reader and to a socket whose peer is closed and raises SIGTERM.
 * The dispositions must be byte for byte the host's own before Load, during the session and
 * after Unload, and behave as the host set them: ignored, the default action (the writer
 * ends by the signal, tried in a child) or the host's own handler.
 *
 *   test_host_safety PLUGIN VORBEL-PROGRAM ignore|default|handler
 *
 * Exit status 0 when everything holds; otherwise a line on standard error says what broke. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "plugin/Amx.h"

enum { kModeIgnore, kModeDefault, kModeHandler };
static const char* const kModeNames[] = {"ignore", "default", "handler"};
static const int kSignals[] = {SIGPIPE, SIGTERM};
enum { kSignalCount = 2 };
static const char* const kBotUin = "100001";

static int nMode = -1;
static volatile sig_atomic_t anHandled[NSIG];

static void Fail(const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    fprintf(stderr, "test_host_safety (%s): ", nMode >= 0 ? kModeNames[nMode] : "?");
    vfprintf(stderr, szFormat, args);
    fputc('\n', stderr);
    va_end(args);
    exit(1);
}

static void HostHandler(int nSignal) { anHandled[nSignal]++; }

/* ---- the dispositions --------------------------------------------------------------- */

static struct sigaction asaHost[kSignalCount];

static void SetHostDispositions(void) {
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = nMode == kModeIgnore    ? SIG_IGN
                        : nMode == kModeDefault ? SIG_DFL
                                                : HostHandler;
        if (nMode == kModeHandler) {
            sigaddset(&sa.sa_mask, SIGUSR2);
            sa.sa_flags = SA_RESTART;
        }
        if (sigaction(kSignals[i], &sa, NULL) != 0) Fail("sigaction: %s", strerror(errno));
        sigaction(kSignals[i], NULL, &asaHost[i]);
    }
}

/* What the kernel holds of a disposition: the handler, the flags and the signals of the mask
 * (the C library's structure has room beyond the kernel's mask that it leaves unset). */
static int SameDisposition(const struct sigaction* lpA, const struct sigaction* lpB) {
    if (lpA->sa_handler != lpB->sa_handler || lpA->sa_flags != lpB->sa_flags) return 0;
    for (int n = 1; n < NSIG; ++n)
        if (sigismember(&lpA->sa_mask, n) != sigismember(&lpB->sa_mask, n)) return 0;
    return 1;
}

static void CheckDispositions(const char* szWhen) {
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction saNow;
        sigaction(kSignals[i], NULL, &saNow);
        if (!SameDisposition(&saNow, &asaHost[i]))
            Fail("%s: the disposition of %s changed", szWhen, strsignal(kSignals[i]));
    }
}

/* Every thread but the host's own (the library's and the C library's resolver threads)
 * has SIGPIPE blocked. */
static void CheckThreadMasks(void) {
    DIR* lpTasks = opendir("/proc/self/task");
    if (lpTasks == NULL) Fail("cannot read /proc/self/task");
    struct dirent* lpEntry;
    int nOthers = 0;
    while ((lpEntry = readdir(lpTasks)) != NULL) {
        if (lpEntry->d_name[0] == '.' || atoi(lpEntry->d_name) == getpid()) continue;
        char szPath[PATH_MAX], szLine[256];
        snprintf(szPath, sizeof szPath, "/proc/self/task/%s/status", lpEntry->d_name);
        FILE* lpStatus = fopen(szPath, "r");
        if (lpStatus == NULL) continue; /* the thread has just ended */
        unsigned long long nBlocked = 0;
        int fFound = 0;
        while (fgets(szLine, sizeof szLine, lpStatus) != NULL)
            if (sscanf(szLine, "SigBlk: %llx", &nBlocked) == 1) fFound = 1;
        fclose(lpStatus);
        if (fFound && (nBlocked & (1ULL << (SIGPIPE - 1))) == 0)
            Fail("thread %s of the plugin does not block SIGPIPE", lpEntry->d_name);
        ++nOthers;
    }
    closedir(lpTasks);
    if (nOthers == 0) Fail("the plugin runs no thread during the session");
}

/* ---- the writes and the signal ---------------------------------------------------------- */

/* A write to a pipe without a reader, one to a socket whose peer is closed, and SIGTERM. */
static void Provoke(void) {
    int afdPipe[2], afdSocket[2];
    if (pipe(afdPipe) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, afdSocket) != 0)
        Fail("pipe or socketpair: %s", strerror(errno));
    close(afdPipe[0]);
    close(afdSocket[1]);
    if (write(afdPipe[1], "x", 1) != -1 || errno != EPIPE)
        Fail("the pipe write did not fail with EPIPE");
    if (write(afdSocket[0], "x", 1) != -1 || errno != EPIPE)
        Fail("the socket write did not fail with EPIPE");
    close(afdPipe[1]);
    close(afdSocket[0]);
    raise(SIGTERM);
}

/* Runs Provoke as the mode says it must end: in this process (ignored, or the host's
 * handler counts each signal), or in a child that the default action ends by SIGPIPE. */
static void ProvokeAndCheck(const char* szWhen) {
    if (nMode != kModeDefault) {
        sig_atomic_t nPipes = anHandled[SIGPIPE], nTerms = anHandled[SIGTERM];
        Provoke();
        if (nMode == kModeHandler &&
            (anHandled[SIGPIPE] != nPipes + 2 || anHandled[SIGTERM] != nTerms + 1))
            Fail("%s: the host's handler did not see each signal", szWhen);
        return;
    }
    for (int i = 0; i < kSignalCount; ++i) {
        fflush(NULL);
        pid_t nChild = fork();
        if (nChild < 0) Fail("fork: %s", strerror(errno));
        if (nChild == 0) {
            if (kSignals[i] == SIGPIPE) {
                int afd[2];
                if (pipe(afd) != 0) _exit(2);
                close(afd[0]);
                ssize_t nIgnored = write(afd[1], "x", 1);
                (void)nIgnored;
            } else {
                raise(SIGTERM);
            }
            _exit(3);
        }
        int nStatus = 0;
        if (waitpid(nChild, &nStatus, 0) != nChild || !WIFSIGNALED(nStatus) ||
            WTERMSIG(nStatus) != kSignals[i])
            Fail("%s: the default action of %s did not end the writer", szWhen,
                 strsignal(kSignals[i]));
    }
}

/* ---- the local server ------------------------------------------------------------------- */

static pid_t nServer = -1;
static FILE* lpServerIn;
static FILE* lpServerOut;

static int StartServer(const char* szProgram) {
    int afdIn[2], afdOut[2];
    if (pipe(afdIn) != 0 || pipe(afdOut) != 0) Fail("pipe: %s", strerror(errno));
    nServer = fork();
    if (nServer < 0) Fail("fork: %s", strerror(errno));
    if (nServer == 0) {
        dup2(afdIn[0], STDIN_FILENO);
        dup2(afdOut[1], STDOUT_FILENO);
        int fdNull = open("/dev/null", O_WRONLY);
        if (fdNull >= 0) dup2(fdNull, STDERR_FILENO);
        close(afdIn[1]);
        close(afdOut[0]);
        execl(szProgram, szProgram, "devserver", "--login-port", "0", "--bos-port", "0",
              "--account", "100001:botpass:Bot", (char*)NULL);
        _exit(127);
    }
    close(afdIn[0]);
    close(afdOut[1]);
    lpServerIn = fdopen(afdIn[1], "w");
    lpServerOut = fdopen(afdOut[0], "r");
    char szLine[256];
    unsigned nPort = 0;
    if (fgets(szLine, sizeof szLine, lpServerOut) == NULL ||
        sscanf(szLine, "ready login 127.0.0.1:%u", &nPort) != 1 || nPort == 0)
        Fail("the local server did not come up");
    return (int)nPort;
}

/* Whether the server has the bot on-line now. */
static int BotOnline(void) {
    char szLine[512];
    fprintf(lpServerIn, "sessions\n");
    fflush(lpServerIn);
    if (fgets(szLine, sizeof szLine, lpServerOut) == NULL) Fail("the local server went away");
    return strstr(szLine, kBotUin) != NULL;
}

static void StopServer(void) {
    fprintf(lpServerIn, "quit\n");
    fclose(lpServerIn);
    fclose(lpServerOut);
    waitpid(nServer, NULL, 0);
}

/* ---- the host's side of the plugin interface -------------------------------------------- */

struct AMX {
    const AMX_NATIVE_INFO* lpNatives;
};

static int HostRegister(AMX* amx, const AMX_NATIVE_INFO* lpList, int nNumber) {
    amx->lpNatives = lpList;
    return AMX_ERR_NONE;
}
static int HostFindPublic(AMX* amx, const char* szName, int* lpIndex) { return 19; /* not found */ }
static int HostNotHere(void) { return 1; }
static void HostLog(const char* szFormat, ...) {}

static AMX_NATIVE FindNative(AMX* amx, const char* szName) {
    for (const AMX_NATIVE_INFO* lp = amx->lpNatives; lp != NULL && lp->name != NULL; ++lp)
        if (strcmp(lp->name, szName) == 0) return lp->func;
    Fail("the plugin registered no native %s", szName);
    return NULL;
}

static void* Entry(void* lpLibrary, const char* szName) {
    void* lp = dlsym(lpLibrary, szName);
    if (lp == NULL) Fail("no export %s", szName);
    return lp;
}

static int IsMapped(const char* szPath) {
    FILE* lpMaps = fopen("/proc/self/maps", "r");
    char szLine[PATH_MAX + 128];
    int fMapped = 0;
    while (lpMaps != NULL && fgets(szLine, sizeof szLine, lpMaps) != NULL)
        if (strstr(szLine, szPath) != NULL) fMapped = 1;
    if (lpMaps != NULL) fclose(lpMaps);
    return fMapped;
}

static void SleepMs(long nMs) {
    struct timespec ts = {nMs / 1000, (nMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void RemoveDir(const char* szDir) {
    DIR* lpDir = opendir(szDir);
    struct dirent* lpEntry;
    char szPath[PATH_MAX];
    while (lpDir != NULL && (lpEntry = readdir(lpDir)) != NULL) {
        if (strcmp(lpEntry->d_name, ".") == 0 || strcmp(lpEntry->d_name, "..") == 0) continue;
        snprintf(szPath, sizeof szPath, "%s/%s", szDir, lpEntry->d_name);
        struct stat st;
        if (lstat(szPath, &st) == 0 && S_ISDIR(st.st_mode))
            RemoveDir(szPath);
        else
            unlink(szPath);
    }
    if (lpDir != NULL) closedir(lpDir);
    rmdir(szDir);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: test_host_safety PLUGIN VORBEL-PROGRAM ignore|default|handler\n");
        return 2;
    }
    for (int i = 0; i < 3; ++i)
        if (strcmp(argv[3], kModeNames[i]) == 0) nMode = i;
    if (nMode < 0) Fail("unknown mode %s", argv[3]);
    char szPlugin[PATH_MAX];
    if (realpath(argv[1], szPlugin) == NULL) Fail("no plugin at %s", argv[1]);

    SetHostDispositions();
    ProvokeAndCheck("before Load");
    int nPort = StartServer(argv[2]);

    char szDir[] = "/tmp/vorbel-c-host-XXXXXX";
    if (mkdtemp(szDir) == NULL || chdir(szDir) != 0) Fail("no working directory");
    FILE* lpIni = fopen("AccList.ini", "w");
    if (lpIni == NULL) Fail("cannot write AccList.ini");
    /* A host name, so that the bot's connect looks it up through the C library's resolver. */
    fprintf(lpIni,
            "[User]\nUIN=%s\nName=Bot\nPass=botpass\nHost=localhost:%d\n\n[Accounts]\ncount=0\n",
            kBotUin, nPort);
    fclose(lpIni);

    void* lpLibrary = dlopen(szPlugin, RTLD_NOW | RTLD_LOCAL);
    if (lpLibrary == NULL) Fail("dlopen: %s", dlerror());
    bool (*pfnLoad)(void**) = (bool (*)(void**))Entry(lpLibrary, "Load");
    void (*pfnUnload)(void) = (void (*)(void))Entry(lpLibrary, "Unload");
    int (*pfnAmxLoad)(AMX*) = (int (*)(AMX*))Entry(lpLibrary, "AmxLoad");
    int (*pfnAmxUnload)(AMX*) = (int (*)(AMX*))Entry(lpLibrary, "AmxUnload");
    void (*pfnProcessTick)(void) = (void (*)(void))Entry(lpLibrary, "ProcessTick");

    void* apAmx[kAmxFunctionSlots];
    for (int i = 0; i < kAmxFunctionSlots; ++i) apAmx[i] = (void*)HostNotHere;
    apAmx[kAmxRegister] = (void*)HostRegister;
    apAmx[kAmxFindPublic] = (void*)HostFindPublic;
    void* apData[kPluginDataSlots] = {0};
    apData[kPluginDataLogprintf] = (void*)HostLog;
    apData[kPluginDataAmxExports] = apAmx;
    if (!pfnLoad(apData)) Fail("Load failed");
    CheckDispositions("after Load");

    AMX amx = {NULL};
    pfnAmxLoad(&amx);
    cell aNoArguments[1] = {0};
    FindNative(&amx, "icqconnect")(&amx, aNoArguments);
    int fOnline = 0;
    for (int nWaited = 0; nWaited < 60000 && !(fOnline = BotOnline()); nWaited += 50) {
        pfnProcessTick();
        SleepMs(50);
    }
    if (!fOnline) Fail("the bot did not sign on to the local server");
    CheckDispositions("during the session");
    CheckThreadMasks();
    ProvokeAndCheck("during the session");
    CheckDispositions("during the session");

    /* Before glibc 2.34 the resolver's thread runs in libanl, which must outlive the plugin. */
    int fResolverLibrary = IsMapped("/libanl");

    pfnAmxUnload(&amx);
    pfnUnload();
    CheckDispositions("after Unload");
    dlclose(lpLibrary);
    if (IsMapped(szPlugin)) Fail("the library is still mapped after dlclose");
    if (fResolverLibrary && !IsMapped("/libanl")) Fail("libanl was unmapped with the plugin");
    ProvokeAndCheck("after dlclose");
    CheckDispositions("after dlclose");

    StopServer();
    if (chdir("/") != 0) Fail("chdir");
    RemoveDir(szDir);
    printf("test_host_safety (%s): the host's SIGPIPE and SIGTERM held through the session\n",
           kModeNames[nMode]);
    return 0;
}
