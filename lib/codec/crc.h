// The 16-bit checksum of update content: CRC over x^16 + x^12 + x^5 + 1, MSB first, zero start,
// bytes shifted into the low end of the register, no closing zero bytes. The result is the
// remainder of the content, read as a polynomial, modulo P = x^16 + 0x1021.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/kernel.h"

namespace upd::codec {

inline constexpr std::uint16_t CRC_POLY = 0x1021;

constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i << 8;
    for (int k = 0; k < 8; ++k) r = (r & 0x8000) ? (r << 1) ^ CRC_POLY : r << 1;
    t[i] = static_cast<std::uint16_t>(r);
  }
  return t;
}

// T[i]: the register after eight shift steps starting from i << 8.
inline constexpr std::array<std::uint16_t, 256> crc_table = make_crc_table();

// Continues the checksum `r` (0 for the first chunk) over `data` and returns the new register,
// (r * x^(8 |data|) + data) mod P. Splitting the content into chunks in any way gives the same
// result as one call. Runs the fastest kernel this CPU has, chosen on the first call.
std::uint16_t crc_update(std::uint16_t r, std::span<const std::uint8_t> data);

// The byte-at-a-time table kernel; any CPU.
std::uint16_t crc_update_table(std::uint16_t r, std::span<const std::uint8_t> data);

// Slicing by 16 bytes with 16 tables; any CPU.
std::uint16_t crc_update_slice16(std::uint16_t r, std::span<const std::uint8_t> data);

using CrcFn = std::uint16_t(std::uint16_t r, std::span<const std::uint8_t> data);
using CrcKernel = Kernel<CrcFn>;

// Every checksum kernel compiled into this build, fastest first, including those this CPU lacks.
std::span<const CrcKernel> crc_kernels();

}  // namespace upd::codec
