// Key files: a network's key set as text, one "NAME = HEX" a line, read the same way by the
// programs and the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/form.h"

namespace upd::codec {

// A key set that holds its bytes, at the lengths every build uses.
struct KeyValues {
  std::array<std::uint8_t, 8> key_a{};
  std::array<std::uint8_t, 7> key_b{};
  std::array<std::uint8_t, 7> xkey_1{};
  std::array<std::uint8_t, 6> xkey_2{};
  std::array<std::uint8_t, 7> xtag{};

  // A view that lives as long as this object.
  KeySet view() const { return {key_a, key_b, xkey_1, xkey_2, xtag}; }
  bool operator==(const KeyValues&) const = default;
};

// Where a key file is wrong: its line (from 1) and why, in a few words ("key_b needs 7 bytes
// (14 hex digits), not 6"), held without allocating.
struct KeyFileFault {
  std::size_t line = 0;
  std::array<char, 96> text{};  // the reason, NUL-terminated
  std::string_view reason() const { return text.data(); }
};

// Reads the key file `text`: lines "NAME = HEX" for key_a, key_b, xkey_1, xkey_2 and xtag, each
// at most once, HEX digit pairs of the key's length with no zero byte; blank lines and lines
// starting with '#' are skipped, and a '#' after a value starts a comment. Line ends are "\n" or
// "\r\n"; a leading UTF-8 byte-order mark is skipped. A name left out keeps its value in `*keys`.
// Returns true and the set in `*keys`, or false with `*fault` and `*keys` as it was. Allocates
// nothing.
bool parse_key_file(std::string_view text, KeyValues* keys, KeyFileFault* fault);

// A short name of a key set that tells sets apart without showing them: the first 4 bytes of
// the SHA-256 of key_a, key_b, xkey_1, xkey_2 and xtag one after the other, as 8 lower-case hex
// digits.
std::string fingerprint(const KeyValues& keys);

}  // namespace upd::codec
