// Usage, help and version texts, and the options before the operands.
#include "programs/cli.h"

#include <algorithm>
#include <string>

#include "generated/version.h"
#include "platform/console.h"

namespace upd::cli {

// Builds the texts the programs print about themselves and reads the options before their
// operands. The text functions share usage_line and return strings, while parse_command does the
// writing, so a program's Usage feeds both --help and the error paths. parse_command fills a
// Command with pointers into argv and returns an exit status only when the program should stop.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

std::string usage_line(const Usage& usage) {
  return "usage: " + std::string(usage.program) + " " + std::string(usage.synopsis) + "\n";
}

std::string help_text(const Usage& usage) {
  std::string text = usage_line(usage) + std::string(usage.help);
  for (const OptionHelp& o : usage.options) {
    // The line break goes between options, not after the last, so `help` must end its own line.
    if (&o != usage.options.data()) text += '\n';
    std::string line = o.letter != 0 ? std::string("  -") + o.letter + ", " : std::string(6, ' ');
    line += o.option;
    // With column 22, "--verbose" ends at 15 and is padded to 22; "--keys KEYFILE" ends at 20, and
    // its two spaces just reach 22.
    line.resize(std::max(usage.column, line.size() + 2), ' ');
    // Each further line of the text starts at the column.
    for (char c : o.text) {
      line += c;
      if (c == '\n') line.append(usage.column, ' ');
    }
    text += line;
  }
  return text + std::string(usage.after) + "\n";
}

std::string version_text(const Usage& usage) {
  return std::string(usage.program) + " " + VERSION + "\n";
}

// Allocates only when it prints: a run that goes on must not fail here for want of memory.
std::optional<int> parse_command(int argc, char** argv, int needed, const Usage& usage,
                                 Command* out) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // "-- --help" never gets here with "--help": the loop has ended, and it is an operand.
    if (i == argc - 1 && (arg == "--help" || arg == "--version")) {
      platform::stdout_write(arg == "--help" ? help_text(usage) : version_text(usage));
      return 0;
    }
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--verbose") {
      out->verbose = true;
    } else if (arg.starts_with("--keys=")) {
      // Skips the 7 characters of "--keys=".
      out->keys = argv[i] + 7;
    } else if (arg == "--keys" && i + 1 < argc) {
      out->keys = argv[++i];
    } else if (arg == "--keys") {
      platform::stderr_write(std::string(usage.program) + ": option '--keys' needs a FILE\n" +
                             usage_line(usage));
      return 1;
    } else {
      break;
    }
  }
  out->operands = argv + i;
  out->count = argc - i;
  if (out->count < needed) {
    platform::stderr_write(usage_line(usage));
    return 1;
  }
  return std::nullopt;
}

}  // namespace upd::cli
