// The receiver's work on one received file, apart from the command line.
#pragma once

#include <string>

namespace upd::recv {

inline constexpr int EXIT_NOT_DONE = 1;

struct Received {
  int status = 0;          // the exit status
  bool installed = false;  // the plain content is in place: the success message is due
};

// Restores the wrapped update at `path` into "temp.xxx" in the current directory, verifies it and
// installs it under `path`, or deletes it when it is damaged. Prints nothing; see docs/design.md's
// outcome table for what each result leaves behind. Expects prepare_process() to have run.
Received receive(const std::string& path);

}  // namespace upd::recv
