// The receiver's flow on one received file, apart from the command line.
#pragma once

#include <string>

namespace upd::trust {
class SignatureCheck;
}  // namespace upd::trust

namespace upd::flows {

enum class Received {
  installed,       // the plain content is in place
  discarded,       // a damaged update, deleted
  discard_failed,  // a damaged update whose deletion failed
  kept,            // nothing installed and the update kept: a local fault, or not an update
  refused,         // a signed receive whose signature is not valid: the update kept, untouched
};

// Restores the wrapped update at `path` into "temp.xxx" in the current directory, verifies it and
// installs it under `path`, or deletes it when it is damaged. Prints nothing; docs/design.md's
// outcome table says what each outcome leaves behind. Memory running out throws std::bad_alloc,
// with the update kept and "temp.xxx" removed once the exception has passed the caller's frame.
// Expects prepare_process() to have run.
// With `signature`, the update is installed only when the signature beside it is valid for its
// bytes as read: everything about it that needs no content is checked before "temp.xxx" is made,
// the rest as the one pass over the file reads it. Refused, the update is kept and nothing is
// left; a damaged update signed by a trusted key is deleted with "temp.xxx", and an installed or
// deleted update's signature file is removed with it.
Received receive(const std::string& path, trust::SignatureCheck* signature = nullptr);

}  // namespace upd::flows
