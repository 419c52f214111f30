// The build's key set.
#include "flows/formats.h"

#include "generated/build_keys.h"

namespace upd::flows {

const codec::KeySet& builtin_keys() {
  static const codec::KeySet keys{keys::KEY_A, keys::KEY_B, keys::XKEY_1, keys::XKEY_2, keys::XTAG};
  return keys;
}

const codec::Formats& builtin_formats() {
  static const codec::Formats formats = codec::make_formats(builtin_keys());
  return formats;
}

}  // namespace upd::flows
