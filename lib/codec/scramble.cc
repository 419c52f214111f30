// Key stream rule, the portable body scramblers and the entry point that picks among all of them.
#include "codec/scramble.h"

#include <cstring>
#include <numeric>

#include "codec/simd.h"

namespace upd::codec {

std::uint8_t key_byte(Key key, std::uint64_t p) { return key[p % key.size()]; }

void scramble_pass(std::uint8_t* buffer, std::size_t n, Key key) {
  for (std::size_t p = 1; p <= n; ++p) buffer[p] ^= key_byte(key, p);
}

KeyStream make_key_stream(Key first, Key second) {
  return make_key_stream(first, second, std::pmr::get_default_resource());
}

KeyStream make_key_stream(Key first, Key second, std::pmr::memory_resource* memory) {
  KeyStream s{0, std::pmr::vector<std::uint8_t>(memory)};
  s.period = std::lcm(first.size(), second.size());
  s.window.resize(s.period + KEY_WINDOW);
  for (std::size_t i = 0; i < s.window.size(); ++i) {
    s.window[i] = key_byte(first, i) ^ key_byte(second, i);
  }
  return s;
}

void scramble_body_portable(const KeyStream& keys, std::uint64_t pos,
                            std::span<std::uint8_t> chunk) {
  std::size_t i = 0;
  if (pos == 0 && !chunk.empty()) i = 1;  // body byte 0 is never scrambled
  const std::size_t period = keys.period;
  std::size_t k = static_cast<std::size_t>((pos + i) % period);
  for (; i < chunk.size(); ++i) {
    chunk[i] ^= keys.window[k];
    if (++k == period) k = 0;
  }
}

void scramble_body_word(const KeyStream& keys, std::uint64_t pos, std::span<std::uint8_t> chunk) {
  constexpr std::size_t STEP = 64;
  static_assert(STEP <= KEY_WINDOW);
  std::size_t i = 0;
  if (pos == 0 && !chunk.empty()) i = 1;
  const std::size_t period = keys.period;
  const std::size_t advance = STEP % period;
  std::size_t k = static_cast<std::size_t>((pos + i) % period);
  // The body and the key stream never overlap; telling the compiler so lets it turn each step
  // into the widest vector operations of the baseline instruction set.
  std::uint8_t* __restrict const p = chunk.data();
  const std::uint8_t* __restrict const w = keys.window.data();
  for (; chunk.size() - i >= STEP; i += STEP) {
    for (std::size_t j = 0; j < STEP; ++j) p[i + j] ^= w[k + j];
    k += advance;
    if (k >= period) k -= period;
  }
  // Fewer than STEP bytes are left, and the window reaches STEP bytes past any phase.
  for (; i < chunk.size(); ++i) p[i] ^= w[k++];
}

std::span<const ScrambleKernel> scramble_kernels() {
  static const std::vector<ScrambleKernel> kernels = join_kernels(
      simd_scramble_kernels(),
      {{"word", scramble_body_word, on_any_cpu}, {"portable", scramble_body_portable, on_any_cpu}});
  return kernels;
}

void scramble_body(const KeyStream& keys, std::uint64_t pos, std::span<std::uint8_t> chunk) {
  static ScrambleFn* const best = first_available(scramble_kernels());
  best(keys, pos, chunk);
}

}  // namespace upd::codec
