// The receiver's flow on one received file, apart from the command line.
#pragma once

#include <cstdint>
#include <string>

#include "flows/formats.h"
#include "platform/status.h"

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
  keys_unusable,   // the key file asked for cannot be used: nothing was touched
};

// Why a run ended as it did, for a user who asks.
struct ReceiveDetail {
  enum class Cause {
    none,               // installed
    not_opened,         // FILE could not be opened (deleted when its user may not read it)
    local_fault,        // this machine failed: `why` says where
    header_incomplete,  // discarded
    body_incomplete,    // discarded
    mismatch,           // discarded
    extended,           // an intact file of the extended form, kept
    changed,            // FILE changed while it was read, kept
    refused,            // its signature is not valid, kept
    not_installed,      // verified, but not put in place: `why` says why
  };
  Cause cause = Cause::none;
  platform::Status why;      // the failure behind the cause, when there is one
  bool deleted = false;      // FILE was deleted
  bool kept_temp = false;    // not installed, "temp.xxx" holds the verified content
  std::uint64_t length = 0;  // bytes installed
  KeyFileError key_error;    // why the key file cannot be used
};

// Restores the wrapped update at `path` into "temp.xxx" in the current directory, verifies it and
// installs it under `path`, or deletes it when it is damaged, under the keys of `key_file` (--keys)
// or, without one, the build's (pick_keys). Prints nothing; docs/design.md's
// outcome table says what each outcome leaves behind. Memory running out throws std::bad_alloc,
// with the update kept and "temp.xxx" removed once the exception has passed the caller's frame.
// Expects prepare_process() to have run.
// With `signature`, the update is installed only when the signature beside it is valid for its
// bytes as read: everything about it that needs no content is checked before "temp.xxx" is made,
// the rest as the one pass over the file reads it. Refused, the update is kept and nothing is
// left; a damaged update signed by a trusted key is deleted with "temp.xxx", and an installed or
// deleted update's signature file is removed with it.
// `detail`, when given, gets why the run ended as it did.
Received receive(const std::string& path, const char* key_file = nullptr,
                 trust::SignatureCheck* signature = nullptr, ReceiveDetail* detail = nullptr);

}  // namespace upd::flows
