// Polynomial arithmetic modulo P = x^16 + 0x1021 at compile time, for the kernels' constants.
#pragma once

#include <cstdint>

#include "codec/crc.h"

namespace upd::codec {

// x^k mod P.
constexpr std::uint64_t xpow_mod(unsigned k) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < k; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x10000u | CRC_POLY;
  }
  return r;
}

// floor(x^64 / P), by long division.
constexpr std::uint64_t barrett_mu() {
  std::uint64_t q = 0;
  std::uint32_t r = 0;
  for (int i = 64; i >= 0; --i) {
    r = (r << 1) | (i == 64 ? 1u : 0u);
    q <<= 1;
    if (r & 0x10000) {
      r ^= 0x10000u | CRC_POLY;
      q |= 1;
    }
  }
  return q;
}

}  // namespace upd::codec
