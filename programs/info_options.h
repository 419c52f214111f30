// updinfo's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace upd::info {

enum class Mode { table, test, json, restore };

struct Options {
  Mode mode = Mode::table;
  std::vector<std::string> files;
  std::vector<std::string> trust_files;  // --trust KEYFILE, in order
  std::vector<std::string> key_files;    // --keys, in the order given
  bool builtin_keys = true;              // the build's set is checked too
};

// Reads the options and FILEs, which may come in any order until "--". Handles --help and
// --version and reports usage errors itself: then it returns the exit status (0 or 2), else
// nothing.
std::optional<int> parse_options(int argc, char** argv, Options* out);

}  // namespace upd::info
