// The --trust option of the programs that check signatures, apart from their other options.
#pragma once

#include <string>
#include <vector>

namespace upd::cli {

// Whether a "--trust" option comes before any "--". Allocates nothing.
bool has_trust_option(int argc, char** argv);

// Takes every "--trust KEYFILE" and "--trust=KEYFILE" before a "--" out of the arguments, in
// order, into `*key_files`, and returns the arguments left (the program's name first, "--" kept).
// A "--trust" with nothing after it is put in `*missing_value`.
std::vector<char*> take_trust_options(int argc, char** argv, std::vector<std::string>* key_files,
                                      bool* missing_value);

}  // namespace upd::cli
