// The control commands of the local OSCAR server: one line each, from the program's
// standard input or from a test through Server::Control.
#pragma once

#include <string>

namespace devserver {

// The command list with usage and a line of help each (for "help" and --help).
std::string ControlHelp();

}  // namespace devserver
