// Shared libraries loaded while the program runs, for what only some runs need.
#pragma once

#include <string>

namespace upd::platform {

// Loads the system's library `name` (a file name, no directory) for the rest of the process and
// returns it, or nullptr with the system's reason in `*why`. Looked for only where the system
// keeps its libraries and, on Windows, beside the program; never in the current directory.
void* load_library(const char* name, std::string* why);

// The address of `symbol` in `library`, or nullptr.
void* library_symbol(void* library, const char* symbol);

}  // namespace upd::platform
