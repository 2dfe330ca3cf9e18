// Where the connection stands: one phase for the whole life of a connection attempt, and the
// set-up stage whose answer the engine waits for. The engine moves the phase where the
// protocol decides it (the login reply, the end of the set-up), the session where its own
// acts decide it (connect, loss, stop); both read it.
#pragma once

enum class ConnectionPhase {
    kIdle,      // no connection wanted or under way: before the first connect, after a stop,
                // between a loss and the reconnect
    kLogin,     // connecting to the login server and logging in
    kRedirect,  // the login reply named the BOS server: connecting to it
    kSetup,     // connected to the BOS server: sign-on, services, rates, the server-side list
    kWorking,   // the session is set up: messages flow, the keep-alive runs
    kStopping,  // the stop sequence, or the library shutting down
};

// The phase's name as the console shows it ("idle", "login", ...).
const char* PhaseName(ConnectionPhase phase);

ConnectionPhase CurrentPhase();
// Moves to the phase; a change (and only a change) is told to the session's PhaseChanged
// hook. Returns the phase it replaced.
ConnectionPhase EnterPhase(ConnectionPhase phase);

// Derived views that older code asks for by their old flag names.
// Talking to the BOS server, from the redirect on (formerly the flag fFirst).
inline bool IsOnBosPhase(ConnectionPhase phase) {
    return phase == ConnectionPhase::kRedirect || phase == ConnectionPhase::kSetup ||
           phase == ConnectionPhase::kWorking;
}
inline bool TalkingToBos() { return IsOnBosPhase(CurrentPhase()); }
// Talking to the login server: exactly the login phase. Not "not talking to BOS": at a loss
// the phase goes idle while frames of the lost session may still wait to be handled, and
// none of them is a login reply.
inline bool TalkingToLogin() { return CurrentPhase() == ConnectionPhase::kLogin; }
// The session is set up and working (formerly the flag fInChat).
inline bool IsWorkingPhase(ConnectionPhase phase) { return phase == ConnectionPhase::kWorking; }

// The set-up stages with their own deadline (the session's set-up deadline keeps them).
enum class SetupStage {
    kNone,           // no set-up under way (working, stopped, waiting to reconnect)
    kLoginGreeting,  // connected to the login server, waiting for its greeting
    kLoginReply,     // the login request sent, waiting for the reply
    kRedirect,       // connecting to the BOS server the reply named
    kBosGreeting,    // connected to the BOS server, waiting for its greeting
    kServices,       // the cookie sent, waiting for the server's families (0x0001/0x0003)
    kRates,          // waiting for the rate classes (0x0001/0x0007)
    kList,           // waiting for the server-side list (0x0013/0x0006)
};
