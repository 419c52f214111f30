// The --trust option taken out of a command line.
#include "programs/trust_options.h"

#include <string_view>

namespace upd::cli {

bool has_trust_option(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == "--trust" || arg.starts_with("--trust=")) return true;
  }
  return false;
}

std::vector<char*> take_trust_options(int argc, char** argv, std::vector<std::string>* key_files,
                                      bool* missing_value) {
  *missing_value = false;
  // Holds argv's own pointers, not copies of the text.
  std::vector<char*> rest;
  bool options_end = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i == 0 || options_end) {
      rest.push_back(argv[i]);
    } else if (arg == "--") {
      options_end = true;
      rest.push_back(argv[i]);
    } else if (arg == "--trust") {
      if (i + 1 == argc) {
        *missing_value = true;
      } else {
        // The next argument is taken whatever it looks like: in "--trust -- FILE" the "--" becomes
        // a key file's name and does not end the options.
        key_files->emplace_back(argv[++i]);
      }
    } else if (arg.starts_with("--trust=")) {
      key_files->emplace_back(arg.substr(8));
    } else {
      rest.push_back(argv[i]);
    }
  }
  // This makes the vector one longer than the argument count, so updrecv passes size() - 1 as
  // argc.
  rest.push_back(nullptr);  // as argv ends
  return rest;
}

}  // namespace upd::cli
