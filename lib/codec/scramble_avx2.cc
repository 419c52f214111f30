// The AVX2 body scrambler: 128 bytes of body per step against the replicated key stream.
#include <immintrin.h>

#include "codec/simd.h"

namespace upd::codec {

__attribute__((target("avx2"))) void scramble_body_avx2(const KeyStream& keys, std::uint64_t pos,
                                                        std::span<std::uint8_t> chunk) {
  constexpr std::size_t STEP = 128;
  static_assert(STEP <= KEY_WINDOW);
  std::size_t i = 0;
  if (pos == 0 && !chunk.empty()) i = 1;  // body byte 0 is never scrambled
  const std::size_t period = keys.period;
  const std::size_t advance = STEP % period;
  std::size_t k = static_cast<std::size_t>((pos + i) % period);
  std::uint8_t* const p = chunk.data();
  const std::uint8_t* const w = keys.window.data();
  if (chunk.size() - i >= 2 * STEP) {
    // Stores that straddle cache lines cost; the bytes before the first 32-byte boundary go one
    // at a time (the window reaches far enough past any phase).
    for (std::size_t head = -reinterpret_cast<std::uintptr_t>(p + i) & 31; head > 0; --head) {
      p[i++] ^= w[k++];
    }
    k %= period;
  }
  for (; chunk.size() - i >= STEP; i += STEP) {
    for (std::size_t j = 0; j < STEP; j += 32) {
      auto* d = reinterpret_cast<__m256i*>(p + i + j);
      const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k + j));
      _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), m));
    }
    k += advance;
    if (k >= period) k -= period;
  }
  if (i < chunk.size()) scramble_body_word(keys, pos + i, chunk.subspan(i));
}

}  // namespace upd::codec
