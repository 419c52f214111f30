// The build's keys as the model takes them, and the model's wrapped forms under them: what the
// tests hold the programs' and the library's bytes against.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "generated/build_keys.h"
#include "tests/support/model.h"

namespace upd::test {

inline const std::string KEY_A = model::str(keys::KEY_A);
inline const std::string KEY_B = model::str(keys::KEY_B);
inline const std::string XTAG = model::str(keys::XTAG);
inline const std::string XKEY_1 = model::str(keys::XKEY_1);
inline const std::string XKEY_2 = model::str(keys::XKEY_2);

// `plain` in the basic form, as updenc writes it.
inline std::string wrapped(std::string_view plain) {
  return model::wrap_basic(plain, KEY_A, KEY_B);
}

// `plain` in the extended form with the two numbers, as updencx writes it.
inline std::string wrapped(std::string_view plain, std::int16_t param1, std::int16_t param2) {
  return model::wrap_extended(plain, XTAG, XKEY_1, XKEY_2, param1, param2);
}

}  // namespace upd::test
