// The key sets the flows work with: the build's, and those read from key files. The only place
// the flows learn keys.
#pragma once

#include <string>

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

// Why a key file was not taken: it could not be read (`read`), or its text is wrong (`fault`).
struct KeyFileError {
  platform::Status read;
  codec::KeyFileFault fault;
};

// Reads the key file at `path` (a regular file of at most 64 KiB) into `*out`, the build's values
// standing in for the names it leaves out. False, with `*error`, when it cannot be read or is
// wrong; nothing else is opened or changed.
bool load_key_file(const std::string& path, Network* out, KeyFileError* error);

}  // namespace upd::flows
