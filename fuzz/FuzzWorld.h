// What every fuzz target shares: a private working directory (the process's current one),
// the engine, roster, command table and server-side list set up as start-up leaves them, a
// roster with members of every standing, and a socket that nothing reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class TCustomWinSocket;

namespace fuzz {

constexpr const char* kOwnUIN = "100000";

// Idempotent. With fEngine also the engine, roster, command table and list.
void SetUpWorld(bool fEngine);
// A socket object for handlers that answer; its packets stay in the engine's queue.
TCustomWinSocket* Socket();
// Back to the state SetUpWorld left: settings, roster and its file, queue, hand-off, list.
void ResetWorld();
// Writes bytes into a file of the working directory.
void WriteWorkFile(const char* szName, const uint8_t* lpData, std::size_t nSize);

}  // namespace fuzz
