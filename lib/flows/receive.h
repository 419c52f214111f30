// The receiver's flow on one received file, apart from the command line.
#pragma once

#include <string>

#include "codec/form.h"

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
// Expects prepare_process() to have run. `formats` holds the keys the update was wrapped with.
Received receive(const std::string& path, const codec::Formats& formats);

}  // namespace upd::flows
