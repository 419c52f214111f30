// Key stream rule and the body scrambler.
#include "codec/scramble.h"

#include <numeric>

namespace upd::codec {

// Scrambles by XOR with repeating keys, so a second pass with the same keys undoes the first.
// make_key_stream folds two keys into one pattern, which scramble_body can enter at any position.
// Keys must not be empty, as key_byte divides by their size.
std::uint8_t key_byte(Key key, std::uint64_t p) { return key[p % key.size()]; }

void scramble_pass(std::uint8_t* buffer, std::size_t n, Key key) {
  // Indices run from 1 to n inclusive, so the buffer must hold n + 1 bytes.
  for (std::size_t p = 1; p <= n; ++p) buffer[p] ^= key_byte(key, p);
}

KeyStream make_key_stream(Key first, Key second) {
  KeyStream s;
  // Keys of 4 and 6 bytes line up again after 12.
  std::size_t period = std::lcm(first.size(), second.size());
  s.pattern.resize(period);
  for (std::size_t i = 0; i < period; ++i) s.pattern[i] = key_byte(first, i) ^ key_byte(second, i);
  return s;
}

void scramble_body(const KeyStream& keys, std::uint64_t pos, std::span<std::uint8_t> chunk) {
  std::size_t i = 0;
  if (pos == 0 && !chunk.empty()) i = 1;  // body byte 0 is never scrambled
  const std::size_t period = keys.pattern.size();
  std::size_t k = static_cast<std::size_t>((pos + i) % period);
  for (; i < chunk.size(); ++i) {
    chunk[i] ^= keys.pattern[k];
    if (++k == period) k = 0;
  }
}

}  // namespace upd::codec
