// Key stream rule, the portable body scramblers and the entry point that picks among all of them.
#include "codec/scramble.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace upd::codec {

namespace {

// `key` repeated over `out`: one copy, then copies of what is there, doubling.
void repeat_key(Key key, std::span<std::uint8_t> out) {
  std::size_t have = std::min(key.size(), out.size());
  std::memcpy(out.data(), key.data(), have);
  while (have < out.size()) {
    const std::size_t n = std::min(have, out.size() - have);
    std::memcpy(out.data() + have, out.data(), n);
    have += n;
  }
}

}  // namespace

void fill_key_stream(Key first, Key second, std::span<std::uint8_t> window) {
  std::array<std::uint8_t, MAX_KEY_PERIOD + KEY_WINDOW> other;
  const std::span<std::uint8_t> b = std::span(other).first(window.size());
  repeat_key(first, window);
  repeat_key(second, b);
  for (std::size_t i = 0; i < window.size(); ++i) window[i] ^= b[i];
}

void scramble_with_keys(Key first, Key second, std::uint64_t pos, std::span<std::uint8_t> chunk) {
  std::size_t i = 0;
  if (pos == 0 && !chunk.empty()) i = 1;  // body byte 0 is never scrambled
  std::size_t a = static_cast<std::size_t>((pos + i) % first.size());
  std::size_t b = static_cast<std::size_t>((pos + i) % second.size());
  for (; i < chunk.size(); ++i) {
    chunk[i] ^= first[a] ^ second[b];
    if (++a == first.size()) a = 0;
    if (++b == second.size()) b = 0;
  }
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

void scramble_copy_word(const KeyStream& keys, std::uint64_t pos, const std::uint8_t* in,
                        std::span<std::uint8_t> out) {
  if (out.empty()) return;  // an empty span may have no address at all
  std::memcpy(out.data(), in, out.size());
  scramble_body_word(keys, pos, out);
}

void scramble_body_copy(const KeyStream& keys, std::uint64_t pos, const std::uint8_t* in,
                        std::span<std::uint8_t> out) {
  static std::atomic<ScrambleCopyFn*> best{nullptr};
  chosen_kernel(best, scramble_copy_kernels())(keys, pos, in, out);
}

void scramble_body(const KeyStream& keys, std::uint64_t pos, std::span<std::uint8_t> chunk) {
  static std::atomic<ScrambleFn*> best{nullptr};
  chosen_kernel(best, scramble_kernels())(keys, pos, chunk);
}

}  // namespace upd::codec
