// Micro-benchmarks of the hot paths, as a record for later changes: building and queueing an
// ICBM (a reply, and a relayed line joined into a waiting one), HandleSNAC of an incoming chat
// line, UniDecode, and BotFuncs of a chat line with 500 contacts in the roster. The real
// engine, roster and interpreter in a temporary working directory; no network (the queue is
// emptied between rounds, the console goes to /dev/null).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "tests/oscar/MessageFixture.h"

namespace {

using vorbel::test::Channel1;
using vorbel::test::TextFragment;

// The bot with its own account and nContacts roster entries, of which nChat are in the chat:
// the engine of the incoming-message tests, set up and torn down by their fixture.
class Engine : public vorbel::test::MessageTest {
public:
    Engine(int nContacts, int nChat) {
        SetUp();
        fHistCmd = false;
        for (int i = 0; i < nContacts; ++i) {
            std::string strUin = std::to_string(200000 + i);
            lpclList->AddContact(strUin.c_str(), ("nick" + std::to_string(i)).c_str());
            if (i < nChat) lpclList->SetChatByUIN(strUin.c_str(), true);
        }
    }
    ~Engine() override { TearDown(); }
    void TestBody() override {}
    TClientSocket csMain;
};

// The queue and the hand-off emptied now and then, outside the timing.
void Drain(benchmark::State& state, int64_t nEvery) {
    if (state.iterations() % nEvery != 0) return;
    state.PauseTiming();
    lpdgManager->EmptyQueue();
    hoICQMessages.Clear();
    state.ResumeTiming();
}

void BM_BuildAndQueueReply(benchmark::State& state) {
    Engine engine(10, 10);
    char szFrom[] = "", szTo[] = "200001";
    String strText("an answer of the interpreter, forty bytes");
    for (auto _ : state) {
        SendMessageICQ(szFrom, szTo, strText, static_cast<TCustomWinSocket*>(nullptr), true, true);
        Drain(state, 1000);
    }
}
BENCHMARK(BM_BuildAndQueueReply);

void BM_BuildAndJoinRelayedLine(benchmark::State& state) {
    Engine engine(10, 10);
    char szFrom[] = "200000", szTo[] = "200001";
    String strText("a short line");
    std::size_t nWaiting = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        lpdgManager->EmptyQueue();
        // nWaiting packets for others ahead of the member's waiting line.
        for (std::size_t i = 0; i < nWaiting; ++i) {
            char szOther[] = "200002";
            SendMessageICQ(szFrom, szOther, String("x"), static_cast<TCustomWinSocket*>(nullptr), true, true);
        }
        SendMessageICQ(szFrom, szTo, strText, static_cast<TCustomWinSocket*>(nullptr), false, true);
        state.ResumeTiming();
        SendMessageICQ(szFrom, szTo, strText, static_cast<TCustomWinSocket*>(nullptr), false, true);
    }
}
// Up to the queue's bound; each iteration refills the queue untimed, so a fixed count keeps the run short.
BENCHMARK(BM_BuildAndJoinRelayedLine)->Arg(0)->Arg(2000)->Iterations(3000);

void BM_HandleSnacIncomingChatLine(benchmark::State& state) {
    Engine engine(50, 50);
    std::string strSnac = Channel1("200000", {TextFragment("hello everybody, a line of the chat")});
    std::vector<unsigned char> v(strSnac.begin(), strSnac.end());
    for (auto _ : state) {
        std::vector<unsigned char> vCopy = v;
        lpdgManager->HandleSNAC(vCopy.data(), static_cast<unsigned short>(vCopy.size()), engine.csMain.Socket);
        Drain(state, 100);
    }
    state.SetLabel("relayed to 49 members, handed to the scripts");
}
BENCHMARK(BM_HandleSnacIncomingChatLine);

void BM_UniDecode(benchmark::State& state) {
    // "Привет, как дела?" in UTF-8 pairs, repeated: the common Cyrillic case.
    std::string strUtf8;
    while (strUtf8.size() < 200)
        strUtf8 += "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBA\xD0\xB0\xD0\xBA "
                   "\xD0\xB4\xD0\xB5\xD0\xBB\xD0\xB0? ";
    std::vector<unsigned char> vBuf(strUtf8.size() + 1);
    for (auto _ : state) {
        memcpy(vBuf.data(), strUtf8.data(), strUtf8.size());
        vBuf[strUtf8.size()] = 0;
        UniDecode(vBuf.data(), static_cast<unsigned short>(strUtf8.size()));
        benchmark::DoNotOptimize(vBuf.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(strUtf8.size()));
}
BENCHMARK(BM_UniDecode);

// BotFuncs of one line from a member, with 500 contacts in the roster and nChat in the chat.
void RunBotFuncs(benchmark::State& state, int nChat, const char* szLine, const std::string& strLabel) {
    Engine engine(500, nChat);
    char szUin[] = "200000";
    String strLine(szLine);
    for (auto _ : state) {
        bool fConsumed = BotFuncs(szUin, strLine, engine.csMain.Socket, 1);
        benchmark::DoNotOptimize(fConsumed);
        Drain(state, 20);
    }
    state.SetLabel(strLabel);
}

void BM_BotFuncsChatLine500Contacts(benchmark::State& state) {
    int nChat = static_cast<int>(state.range(0));
    RunBotFuncs(state, nChat, "hello everybody, a line of the chat", std::to_string(nChat) + " of 500 in the chat");
}
BENCHMARK(BM_BotFuncsChatLine500Contacts)->Arg(10)->Arg(500);

void BM_BotFuncsCommand500Contacts(benchmark::State& state) {
    RunBotFuncs(state, 500, "/chat", "/chat (the member list) with 500 in the chat");
}
BENCHMARK(BM_BotFuncsCommand500Contacts);

}  // namespace

int main(int argc, char** argv) {
    // The console lines of the engine would drown the report.
    int fdNull = open("/dev/null", O_WRONLY);
    int fdErr = dup(2);
    dup2(fdNull, 2);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    dup2(fdErr, 2);
    return 0;
}
