// The AVX2 body scramblers, in place and copying: 128 bytes of body per step against the
// replicated key stream.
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

__attribute__((target("avx2"))) void scramble_copy_avx2(const KeyStream& keys, std::uint64_t pos,
                                                        const std::uint8_t* in,
                                                        std::span<std::uint8_t> out) {
  constexpr std::size_t STEP = 128;
  std::size_t i = 0;
  std::uint8_t* const p = out.data();
  if (pos == 0 && !out.empty()) {
    p[0] = in[0];  // body byte 0 is never scrambled
    i = 1;
  }
  const std::size_t period = keys.period;
  const std::size_t advance = STEP % period;
  std::size_t k = static_cast<std::size_t>((pos + i) % period);
  const std::uint8_t* const w = keys.window.data();
  if (out.size() - i >= 2 * STEP) {
    // Stores that straddle cache lines cost; the bytes before the output's first 32-byte
    // boundary go one at a time (the window reaches far enough past any phase).
    for (std::size_t head = -reinterpret_cast<std::uintptr_t>(p + i) & 31; head > 0; --head, ++i) {
      p[i] = in[i] ^ w[k++];
    }
    k %= period;
  }
  for (; out.size() - i >= STEP; i += STEP) {
    for (std::size_t j = 0; j < STEP; j += 32) {
      const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k + j));
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + j));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i + j), _mm256_xor_si256(d, m));
    }
    k += advance;
    if (k >= period) k -= period;
  }
  if (i < out.size()) scramble_copy_word(keys, pos + i, in + i, out.subspan(i));
}

}  // namespace upd::codec
