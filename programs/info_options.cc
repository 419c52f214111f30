// Options in the GNU manner: short ones bundled or apart, long ones in full, "--" ends them.
#include "programs/info_options.h"

#include <string_view>

#include "flows/formats.h"
#include "platform/console.h"
#include "programs/cli.h"
#include "programs/outcomes.h"

namespace upd::info {
namespace {

// Turns updinfo's command line into an Options in one pass over argv. FILEs and key files go
// straight into the result, while the mode switches, --help and --version are only noted and
// judged after the loop. So a misspelt option is reported even beside --help, but --help still
// wins over switches that exclude one another. The two tables here supply the text cli::help_text
// lays out.
const cli::OptionHelp OPTIONS[] = {
    {'t', "--test", "print nothing on stdout, name each FILE not ok on stderr"},
    {'c', "--stdout", "write the restored content of each FILE to stdout"},
    {0, "--json", "one JSON object per FILE per line on stdout"},
    {0, "--keys KEYFILE",
     "check under the keys of KEYFILE as well; more than once\n"
     "for more sets; with -c, restore under them instead"},
    {0, "--no-built-in-keys", "check under the given KEYFILEs only"},
    {0, "--trust KEYFILE",
     "check FILE.minisig against the minisign public key in\n"
     "KEYFILE, repeatable; a FILE not validly signed is not ok"},
    cli::HELP_OPTION,
    {0, "--version", "print the version and the built-in keys' fingerprint"},
    {0, "--", "end the options: every later argument is a FILE"},
};

// With the column at 23, "--trust KEYFILE" ends at 21 and just fits with its two spaces;
// "--no-built-in-keys" ends at 24, so its text starts at 26. The last part opens with two line
// breaks because help_text leaves the last option's line open: one ends it, the other makes the
// blank line.
const cli::Usage USAGE{
    "updinfo",
    "[OPTION]... FILE...",
    "Shows what each wrapped FILE holds and whether it is intact; changes no file.\n"
    "A FILE of - is standard input.\n"
    "\n",
    OPTIONS,
    23,
    "\n"
    "\n"
    "Exit status: 0 when every FILE is ok, 1 when any is damaged or incomplete,\n"
    "2 when any is unreadable or the command line is wrong."};

int usage_error(const std::string& what) {
  platform::stderr_write("updinfo: " + what + "\nTry 'updinfo --help' for more information.\n");
  return cli::EXIT_INFO_TROUBLE;
}

}  // namespace

// Expects a default-made Options, since the lists are appended to. After an error it may be partly
// filled, and `mode` is set only on success.
std::optional<int> parse_options(int argc, char** argv, Options* out) {
  bool test = false, json = false, restore = false, help = false, version = false;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The size test takes empty arguments as FILEs too, and lets the branches below read arg[1].
    if (options_end || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      out->files.emplace_back(arg);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg == "--trust" || arg.starts_with("--trust=")) {
      if (arg == "--trust" && i + 1 == argc) {
        return usage_error("option '--trust' requires an argument");
      }
      // The separate form takes the next argument whatever it looks like: "--trust --json" names a
      // file "--json". The 8 is the length of "--trust=".
      out->trust_files.emplace_back(arg == "--trust" ? std::string_view(argv[++i]) : arg.substr(8));
    } else if (arg == "--keys") {
      if (i + 1 == argc) return usage_error("option '--keys' needs a KEYFILE");
      out->key_files.emplace_back(argv[++i]);
    } else if (arg.starts_with("--keys=")) {
      out->key_files.emplace_back(arg.substr(7));
    } else if (arg == "--no-built-in-keys") {
      out->builtin_keys = false;
    } else if (arg == "--test") {
      test = true;
    } else if (arg == "--stdout") {
      restore = true;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--help") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg[1] == '-') {
      // Long names must match exactly, so "--tes" and "--json=1" both end here.
      return usage_error("unrecognized option '" + std::string(arg) + "'");
    } else {
      for (char c : arg.substr(1)) {
        if (c == 't') {
          test = true;
        } else if (c == 'c') {
          restore = true;
        } else {
          // Named alone, as getopt does: "-t-" must not read as the option "--".
          return usage_error("invalid option -- '" + std::string(1, c) + "'");
        }
      }
    }
  }
  if (help) {
    platform::stdout_write(cli::help_text(USAGE));
    return 0;
  }
  if (version) {
    platform::stdout_write(cli::version_text(USAGE) + "built-in keys " +
                           flows::builtin_network().fingerprint + "\n");
    return 0;
  }
  // Each flag counts once however often it is given: "-t --test" adds up to 1 and passes, "-tc" to
  // 2 and fails.
  if (test + json + restore > 1) return usage_error("-c, -t and --json exclude one another");
  if (!out->builtin_keys && out->key_files.empty()) {
    return usage_error("--no-built-in-keys needs a --keys KEYFILE");
  }
  if (restore && out->key_files.size() > 1) {
    return usage_error("-c restores under one key set: give one --keys KEYFILE");
  }
  // Standard input is not assumed when no FILE is given; it has to be asked for with "-".
  if (out->files.empty()) {
    platform::stderr_write(cli::usage_line(USAGE));
    return cli::EXIT_INFO_TROUBLE;
  }
  // At most one flag is set by now, so the order of the tests does not matter.
  out->mode = test ? Mode::test : json ? Mode::json : restore ? Mode::restore : Mode::table;
  return std::nullopt;
}

}  // namespace upd::info
