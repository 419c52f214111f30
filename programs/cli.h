// Command-line conventions the programs share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace upd::cli {

struct Usage {
  std::string_view program;       // "updenc"
  std::string_view synopsis;      // "FILE"
  std::string_view help;          // what --help prints after the usage line, within 80 columns
  std::string_view options = {};  // option lines --help prints after the help text
};

// The option lines of both wrappers' --help.
inline constexpr std::string_view WRAPPER_OPTIONS =
    "      --keys KEYFILE  use the keys of KEYFILE instead of the built-in ones\n"
    "      --verbose       after a failure, say why on stderr\n"
    "      --              end the options: the next argument is FILE\n"
    "      --help          print this help and exit\n"
    "      --version       print the version and exit";

// "usage: PROGRAM SYNOPSIS\n", the line a missing argument prints on stderr.
std::string usage_line(const Usage& usage);
// What --help prints on stdout: the usage line, then the help text.
std::string help_text(const Usage& usage);
// What --version prints on stdout: "PROGRAM VERSION\n".
std::string version_text(const Usage& usage);

// The options the wrappers and the receiver take before their operands.
struct Command {
  const char* keys = nullptr;  // --keys FILE
  bool verbose = false;        // --verbose
  char** operands = nullptr;   // the first operand, and those after it
  int count = 0;               // how many operands there are
};

// Reads the options before the operands: "--keys FILE" (or "--keys=FILE"), "--verbose", and
// "--", which ends them; any other argument is the first operand, whatever it starts with, so a
// command line without these options means what it always has. "--help" and "--version" count as
// the last argument; then they print to stdout and this returns 0. With fewer than `needed`
// operands it prints the one-line usage on stderr and returns 1. Returns nothing when the
// program should go on.
std::optional<int> parse_command(int argc, char** argv, int needed, const Usage& usage,
                                 Command* out);

}  // namespace upd::cli
