// The checksum by XOR folding with AVX2, for long inputs.
//
// Squaring is linear over GF(2), so P^256 = Q = z^16 + z^12 + z^5 + 1 with z = x^256: the four
// terms of P, in steps of 32 bytes. P divides Q, so the remainder mod P may be taken of the
// remainder mod Q, and reducing by Q takes no multiplication: appending a 32-byte block to a
// remainder a_15 z^15 + ... + a_0 (a window of 16 blocks) multiplies it by z, and the block
// pushed out on top comes back as z^12 + z^5 + 1, three XORs per block. Only whole blocks move,
// so the bytes are used as they lie in memory. The folding kernel reduces the window mod P.
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "codec/crc_math.h"
#include "codec/simd.h"

namespace upd::codec {
namespace {

constexpr int WINDOW = 16;  // blocks of the remainder mod Q
constexpr std::size_t GROUP = 32 * WINDOW;
static_assert(GROUP == CRC_FOLD_GROUP);

static_assert((xpow_mod(16 * 256) ^ xpow_mod(12 * 256) ^ xpow_mod(5 * 256) ^ 1) == 0,
              "P divides Q");

using Window = __m256i[WINDOW];

// Appends the t-th block of a group of WINDOW. Before it a_k lives in w[(k - t) mod WINDOW], so
// the shift by z is a renaming and the old a_15 register receives the new a_0.
template <int t>
__attribute__((target("avx2"))) inline void append_block(Window& w, const std::uint8_t* block) {
  constexpr auto at = [](int k) { return (k - t + WINDOW) % WINDOW; };
  const __m256i top = w[at(15)];
  w[at(11)] = _mm256_xor_si256(w[at(11)], top);  // becomes a_12
  w[at(4)] = _mm256_xor_si256(w[at(4)], top);    // becomes a_5
  w[at(15)] = _mm256_xor_si256(top, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block)));
}

template <int... t>
__attribute__((target("avx2"))) inline void append_group(Window& w, const std::uint8_t* p,
                                                         std::integer_sequence<int, t...>) {
  (append_block<t>(w, p + 32 * t), ...);
}

}  // namespace

__attribute__((target("avx2"))) void crc_fold_avx2(std::uint8_t* window, const std::uint8_t* data,
                                                   std::size_t groups) {
  // The window holds a_15 first, as the message's bytes come.
  Window w;
  for (int k = 0; k < WINDOW; ++k) {
    w[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 32 * (WINDOW - 1 - k)));
  }
  for (; groups != 0; --groups, data += GROUP) {
    append_group(w, data, std::make_integer_sequence<int, WINDOW>());
  }
  for (int k = 0; k < WINDOW; ++k) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(window + 32 * (WINDOW - 1 - k)), w[k]);
  }
}

__attribute__((target("avx2"))) std::uint16_t crc_update_avx2(std::uint16_t r,
                                                              std::span<const std::uint8_t> data) {
  // Below this the window's own reduction costs more than XOR folding saves.
  constexpr std::size_t SHORTEST = 4 * GROUP;
  if (data.size() < SHORTEST) return crc_update_pclmul(r, data);

  // The window starts out holding the incoming register followed by the bytes before the first
  // 32-byte boundary, so that every block is loaded from one cache line; behind the window, the
  // bytes short of a whole group.
  const std::size_t head = -reinterpret_cast<std::uintptr_t>(data.data()) & 31;
  alignas(32) std::uint8_t last[2 * GROUP];
  std::memset(last, 0, GROUP);
  last[GROUP - 2 - head] = static_cast<std::uint8_t>(r >> 8);
  last[GROUP - 1 - head] = static_cast<std::uint8_t>(r);
  std::memcpy(last + GROUP - head, data.data(), head);
  data = data.subspan(head);
  const std::size_t groups = data.size() / GROUP;
  crc_fold_avx2(last, data.data(), groups);
  // The window, as the bytes of a message, followed by the rest of the data is congruent to the
  // whole; the folding kernel takes both in one run.
  const std::span<const std::uint8_t> rest = data.subspan(groups * GROUP);
  std::memcpy(last + GROUP, rest.data(), rest.size());
  return crc_update_pclmul(0, {last, GROUP + rest.size()});
}

}  // namespace upd::codec
