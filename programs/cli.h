// Command-line conventions the programs share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace upd::cli {

struct Usage {
  std::string_view program;   // "updenc"
  std::string_view synopsis;  // "FILE"
  std::string_view help;      // what --help prints after the usage line, within 80 columns
};

// "usage: PROGRAM SYNOPSIS\n", the line a missing argument prints on stderr.
std::string usage_line(const Usage& usage);
// What --help prints on stdout: the usage line, then the help text.
std::string help_text(const Usage& usage);
// What --version prints on stdout: "PROGRAM VERSION\n".
std::string version_text(const Usage& usage);

// Handles the command line before the real work: with fewer than `needed` arguments prints the
// one-line usage on stderr and returns 1; with "--help" or "--version" as the only argument
// prints to stdout and returns 0. Returns nothing when the program should go on.
std::optional<int> check_arguments(int argc, char** argv, int needed, const Usage& usage);

}  // namespace upd::cli
