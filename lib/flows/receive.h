// The receiver's flow on one received file, apart from the command line.
#pragma once

#include <string>

namespace upd::flows {

enum class Received {
  installed,       // the plain content is in place
  discarded,       // a damaged update, deleted
  discard_failed,  // a damaged update whose deletion failed
  kept,            // nothing installed and the update kept: a local fault, or not an update
};

// Restores the wrapped update at `path` into "temp.xxx" in the current directory, verifies it and
// installs it under `path`, or deletes it when it is damaged. Prints nothing; docs/design.md's
// outcome table says what each outcome leaves behind. Memory running out throws std::bad_alloc,
// with the update kept and "temp.xxx" removed once the exception has passed the caller's frame.
// Expects prepare_process() to have run.
Received receive(const std::string& path);

}  // namespace upd::flows
