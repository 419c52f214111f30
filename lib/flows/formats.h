// The key sets the flows work with: the build's, and those read from key files. The only place
// the flows learn keys, and where a run's keys are picked.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "codec/form.h"
#include "codec/key_file.h"
#include "platform/status.h"

namespace upd::flows {

const codec::KeySet& builtin_keys();
const codec::KeyValues& builtin_key_values();
const codec::Formats& builtin_formats();

// One network's keys and both forms built from them.
struct Network {
  std::string name;  // the key file as given, or "built-in"
  codec::KeyValues keys;
  codec::Formats formats;
  std::string fingerprint;
};

Network builtin_network();

// Why a key set was not taken: its file could not be read or is wrong, or it repeats a set
// taken before it.
struct KeyFileError {
  enum class Cause { unreadable, wrong, repeated };
  Cause cause = Cause::unreadable;
  std::string file;           // the key file as given
  platform::Status read;      // unreadable: why
  codec::KeyFileFault fault;  // wrong: the line and why
  std::string same_as;        // repeated: the name of the set it repeats
  std::string fingerprint;    // repeated: that of both
};

// The one key set of a wrapper's or the receiver's run: that of the key file `key_file`
// (--keys, a regular file of at most 64 KiB, the build's values standing in for the names it
// leaves out) when one is given, else the build's. False, with `*error`, when the file cannot be
// used; nothing else is opened or changed.
bool pick_keys(const char* key_file, Network* out, KeyFileError* error);

// What updinfo asks to check under.
struct KeyRequest {
  std::span<const std::string> files;  // --keys KEYFILE, in order
  bool builtin = true;                 // the build's set too (not --no-built-in-keys)
  bool restore = false;                // -c: a key file's set in place of the build's
};

// The key sets `request` names: the build's unless left out, then the key files' as given. False,
// with `*error`, when a key file cannot be used or repeats a set, which could never be named;
// then `*out` holds those taken before it.
bool pick_key_sets(const KeyRequest& request, std::vector<Network>* out, KeyFileError* error);

}  // namespace upd::flows
