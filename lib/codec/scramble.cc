// Key stream rule, the portable body scramblers and the entry point that picks among all of them.
#include "codec/scramble.h"

#include <atomic>

#include "codec/simd.h"

namespace upd::codec {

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

void scramble_body(const KeyStream& keys, std::uint64_t pos, std::span<std::uint8_t> chunk) {
  static std::atomic<ScrambleFn*> best{nullptr};
  chosen_kernel(best, scramble_kernels())(keys, pos, chunk);
}

}  // namespace upd::codec
