// Checksum kernels that fold the data with carry-less multiplication (PCLMULQDQ, VPCLMULQDQ).
//
// A 128-bit accumulator A holds a not yet reduced stretch of the message, byte-reversed so that
// bit i is the coefficient of x^i. Moving it D bits further along the message is
// A * x^D = hi * x^(D + 64) + lo * x^D, and since only the value mod P matters, each power is
// replaced by its 16-bit remainder: two 64 x 16-bit products that fit in 80 bits. Several
// accumulators run side by side to hide the multiplier's latency; at the end they are folded
// into one, reduced to 16 bits (Barrett), and the last bytes go through the slicing kernel.
#include <immintrin.h>

#include "codec/crc_math.h"
#include "codec/simd.h"

namespace upd::codec {
namespace {

constexpr std::uint64_t X64 = xpow_mod(64);
constexpr std::uint64_t X96 = xpow_mod(96);
constexpr std::uint64_t MU = barrett_mu();

static_assert(xpow_mod(15) == 0x8000 && xpow_mod(16) == CRC_POLY);
static_assert(MU >> 48 == 1, "the quotient of x^64 by a degree-16 P has degree 48");

// r * x^16 mod P: moves an incoming register onto the first two data bytes.
std::uint16_t times_x16(std::uint16_t r) {
  for (int i = 0; i < 2; ++i) r = static_cast<std::uint16_t>(crc_table[r >> 8] ^ (r << 8));
  return r;
}

// Both halves of the constant that folds an accumulator `distance` bits along; the powers are
// computed at compile time.
template <unsigned distance>
__attribute__((target("pclmul,sse4.1"))) __m128i fold_constant() {
  constexpr std::uint64_t lo = xpow_mod(distance);
  constexpr std::uint64_t hi = xpow_mod(distance + 64);
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

__attribute__((target("pclmul,sse4.1"))) __m128i load_block(const std::uint8_t* p) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// a * x^distance + next, for the constant k of that distance.
__attribute__((target("pclmul,sse4.1"))) __m128i fold(__m128i a, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(a, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(a, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse4.1"))) __m128i clmul(std::uint64_t a, std::uint64_t b) {
  return _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                              _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
}

// a mod P.
__attribute__((target("pclmul,sse4.1"))) std::uint16_t reduce(__m128i a) {
  const auto lo = static_cast<std::uint64_t>(_mm_cvtsi128_si64(a));
  const auto hi = static_cast<std::uint64_t>(_mm_extract_epi64(a, 1));
  // 128 -> 64 bits: the two high 32-bit words times x^96 and x^64, each product below x^48.
  const __m128i t = _mm_xor_si128(clmul(hi >> 32, X96), clmul(hi & 0xFFFFFFFF, X64));
  const std::uint64_t v = static_cast<std::uint64_t>(_mm_cvtsi128_si64(t)) ^ lo;
  // Barrett: the quotient v / P is exactly floor(floor(v / x^16) * mu / x^48).
  const __m128i product = clmul(v >> 16, MU);
  const auto q = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(product, 6)));
  const auto qp = static_cast<std::uint64_t>(_mm_cvtsi128_si64(clmul(q, CRC_POLY)));
  return static_cast<std::uint16_t>(v ^ qp);
}

__attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1"))) __m256i load_block_pair(
    const std::uint8_t* p) {
  const __m256i reverse = _mm256_broadcastsi128_si256(
      _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), reverse);
}

__attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1"))) __m256i fold_pair(__m256i a, __m256i k,
                                                                           __m256i next) {
  const __m256i lo = _mm256_clmulepi64_epi128(a, k, 0x00);
  const __m256i hi = _mm256_clmulepi64_epi128(a, k, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(lo, hi), next);
}

}  // namespace

__attribute__((target("pclmul,sse4.1"))) std::uint16_t crc_update_pclmul(
    std::uint16_t r, std::span<const std::uint8_t> data) {
  constexpr std::size_t LANES = 8;
  constexpr std::size_t STRIDE = 16 * LANES;
  if (data.size() < 16) return crc_update_slice16(r, data);
  const std::uint8_t* p = data.data();
  const std::uint8_t* const end = p + data.size();
  // r * x^(8n) = (r * x^16 mod P) * x^(8(n - 2)): the top two bytes of the first block.
  const __m128i incoming =
      _mm_set_epi64x(static_cast<long long>(std::uint64_t{times_x16(r)} << 48), 0);
  const __m128i k_block = fold_constant<128>();

  __m128i a;
  if (data.size() >= STRIDE) {
    __m128i acc[LANES];
    for (std::size_t i = 0; i < LANES; ++i) acc[i] = load_block(p + 16 * i);
    acc[0] = _mm_xor_si128(acc[0], incoming);
    p += STRIDE;
    const __m128i k_stride = fold_constant<8 * STRIDE>();
    for (; end - p >= static_cast<std::ptrdiff_t>(STRIDE); p += STRIDE) {
      for (std::size_t i = 0; i < LANES; ++i) {
        acc[i] = fold(acc[i], k_stride, load_block(p + 16 * i));
      }
    }
    a = acc[0];
    for (std::size_t i = 1; i < LANES; ++i) a = fold(a, k_block, acc[i]);
  } else {
    a = _mm_xor_si128(load_block(p), incoming);
    p += 16;
  }
  for (; end - p >= 16; p += 16) a = fold(a, k_block, load_block(p));
  return crc_update_slice16(reduce(a), {p, end});
}

__attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1"))) std::uint16_t crc_update_vpclmul(
    std::uint16_t r, std::span<const std::uint8_t> data) {
  constexpr std::size_t LANES = 8;  // registers of two 16-byte blocks each
  constexpr std::size_t STRIDE = 32 * LANES;
  if (data.size() < STRIDE) return crc_update_pclmul(r, data);
  const std::uint8_t* p = data.data();
  const std::uint8_t* const end = p + data.size();

  __m256i acc[LANES];
  for (std::size_t i = 0; i < LANES; ++i) acc[i] = load_block_pair(p + 32 * i);
  acc[0] = _mm256_xor_si256(
      acc[0],
      _mm256_set_epi64x(0, 0, static_cast<long long>(std::uint64_t{times_x16(r)} << 48), 0));
  p += STRIDE;

  const __m256i k_stride = _mm256_broadcastsi128_si256(fold_constant<8 * STRIDE>());
  for (; end - p >= static_cast<std::ptrdiff_t>(STRIDE); p += STRIDE) {
    for (std::size_t i = 0; i < LANES; ++i) {
      acc[i] = fold_pair(acc[i], k_stride, load_block_pair(p + 32 * i));
    }
  }
  const __m256i k_pair = _mm256_broadcastsi128_si256(fold_constant<256>());
  __m256i a = acc[0];
  for (std::size_t i = 1; i < LANES; ++i) a = fold_pair(a, k_pair, acc[i]);
  for (; end - p >= 32; p += 32) a = fold_pair(a, k_pair, load_block_pair(p));

  const __m128i k_block = fold_constant<128>();
  __m128i b = fold(_mm256_castsi256_si128(a), k_block, _mm256_extracti128_si256(a, 1));
  if (end - p >= 16) {
    b = fold(b, k_block, load_block(p));
    p += 16;
  }
  return crc_update_slice16(reduce(b), {p, end});
}

}  // namespace upd::codec
