// Command-line conventions the programs share.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace upd::cli {

// One option as --help lists it: "  -t, --test  TEXT", the text starting at the list's column
// (or two spaces after a longer option) and its further lines indented to that column.
struct OptionHelp {
  char letter;              // 't' for "-t", or 0
  std::string_view option;  // "--test", "--keys KEYFILE"
  std::string_view text;    // '\n' between its lines
};

struct Usage {
  std::string_view program;                  // "updenc"
  std::string_view synopsis;                 // "FILE"
  std::string_view help;                     // what --help prints after the usage line
  std::span<const OptionHelp> options = {};  // listed after the help text
  std::size_t column = 0;                    // where the options' texts start
  std::string_view after = {};               // what follows the options
};

// The options the wrappers and the receiver share, as --help lists them.
inline constexpr OptionHelp KEYS_OPTION{0, "--keys KEYFILE",
                                        "use the keys of KEYFILE instead of the built-in ones"};
inline constexpr OptionHelp END_OPTION{0, "--", "end the options: the next argument is FILE"};
inline constexpr OptionHelp HELP_OPTION{0, "--help", "print this help and exit"};
inline constexpr OptionHelp VERSION_OPTION{0, "--version", "print the version and exit"};

// Both wrappers' options.
inline constexpr OptionHelp WRAPPER_OPTIONS[] = {
    KEYS_OPTION,    {0, "--verbose", "after a failure, say why on stderr"}, END_OPTION, HELP_OPTION,
    VERSION_OPTION,
};
inline constexpr std::size_t WRAPPER_COLUMN = 22;

// `text` with control characters shown as '?', so that a name keeps to its line.
std::string printable(std::string_view text);

// "usage: PROGRAM SYNOPSIS\n", the line a missing argument prints on stderr.
std::string usage_line(const Usage& usage);
// What --help prints on stdout: the usage line, the help text, the options and what follows them,
// within 80 columns.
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
