// The build's key set, and key files read into sets of their own.
#include "flows/formats.h"

#include <vector>

#include "generated/build_keys.h"
#include "platform/file.h"

namespace upd::flows {
namespace {

// Larger than any key file with its comments needs, small enough to hold at once.
constexpr std::size_t KEY_FILE_LIMIT = 64 << 10;

// Reads the key file at `path` into `*out`; false, with `*error`, when it cannot be read or is
// wrong.
bool load_key_file(const std::string& path, Network* out, KeyFileError* error) {
  error->file = path;
  error->cause = KeyFileError::Cause::unreadable;
  platform::File in;
  platform::FileInfo info;
  if (error->read = platform::open_input(path, &in, &info); !error->read.ok()) return false;
  if (info.size > KEY_FILE_LIMIT) {
    error->read = platform::os_error(platform::Op::read, path, EFBIG);
    return false;
  }
  // One byte more than the size, so that a file that has grown since is caught.
  std::vector<std::uint8_t> text(static_cast<std::size_t>(info.size) + 1);
  std::size_t got = 0;
  if (error->read = platform::read_full(in, text, &got); !error->read.ok()) return false;
  if (got > info.size) {
    error->read = platform::os_error(platform::Op::changed, path, 0);
    return false;
  }
  codec::KeyValues keys = builtin_key_values();
  if (!codec::parse_key_file(std::string_view(reinterpret_cast<const char*>(text.data()), got),
                             &keys, &error->fault)) {
    error->cause = KeyFileError::Cause::wrong;
    return false;
  }
  out->name = path;
  out->keys = keys;
  out->formats = codec::make_formats(keys.view());
  out->fingerprint = codec::fingerprint(keys).data();
  return true;
}

}  // namespace

const codec::KeySet& builtin_keys() {
  static const codec::KeySet keys = builtin_key_values().view();
  return keys;
}

const codec::KeyValues& builtin_key_values() {
  static const codec::KeyValues keys{keys::KEY_A, keys::KEY_B, keys::XKEY_1, keys::XKEY_2,
                                     keys::XTAG};
  return keys;
}

const codec::Formats& builtin_formats() {
  static const codec::Formats formats = codec::make_formats(builtin_keys());
  return formats;
}

Network builtin_network() {
  return {"built-in", builtin_key_values(), builtin_formats(),
          codec::fingerprint(builtin_key_values()).data()};
}

bool pick_keys(const char* key_file, Network* out, KeyFileError* error) {
  if (key_file == nullptr) {
    *out = builtin_network();
    return true;
  }
  return load_key_file(key_file, out, error);
}

bool pick_key_sets(const KeyRequest& request, std::vector<Network>* out, KeyFileError* error) {
  if (request.builtin && !(request.restore && !request.files.empty())) {
    out->push_back(builtin_network());
  }
  for (const std::string& path : request.files) {
    Network n;
    if (!load_key_file(path, &n, error)) return false;
    for (const Network& earlier : *out) {
      if (earlier.keys == n.keys) {
        error->cause = KeyFileError::Cause::repeated;
        error->file = path;
        error->same_as = earlier.name;
        error->fingerprint = n.fingerprint;
        return false;
      }
    }
    out->push_back(std::move(n));
  }
  return true;
}

}  // namespace upd::flows
