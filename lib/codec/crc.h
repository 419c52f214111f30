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

// The checksum's state between pieces: a window of 16 blocks of 32 bytes that is congruent, as a
// message, to all the content folded into it so far (modulo Q = P^256, and so modulo P).
inline constexpr std::size_t CRC_FOLD_BLOCK = 32;
inline constexpr std::size_t CRC_FOLD_GROUP = 16 * CRC_FOLD_BLOCK;

// Appends `groups` groups of CRC_FOLD_GROUP bytes from `data` (any alignment) to `window`
// (CRC_FOLD_GROUP bytes, any alignment). Reducing by Q is XOR only, so folding costs no
// multiplication; the window is reduced to 16 bits once, at the end.
using CrcFoldFn = void(std::uint8_t* window, const std::uint8_t* data, std::size_t groups);
using CrcFoldKernel = Kernel<CrcFoldFn>;

// The 64-bit word fold; any CPU.
void crc_fold_word(std::uint8_t* window, const std::uint8_t* data, std::size_t groups);

// Every fold kernel compiled into this build, fastest first, including those this CPU lacks.
std::span<const CrcFoldKernel> crc_fold_kernels();

// The checksum of content fed in pieces of any size. crc_update reduces its register to 16 bits
// at the end of every call, which costs as much as folding a few hundred bytes; this state keeps
// the unreduced window between pieces instead, so that many short pieces cost what one long one
// does. Bytes short of a whole group wait in the state for the next piece.
class CrcStream {
 public:
  CrcStream();  // with the fastest fold kernel this CPU has
  explicit CrcStream(CrcFoldFn* fold) : fold_(fold) {}

  void update(std::span<const std::uint8_t> data);
  // The checksum of everything fed since the start or the last reset().
  std::uint16_t value() const;
  void reset();

 private:
  void fold(const std::uint8_t* groups, std::size_t count);

  CrcFoldFn* fold_;
  bool folded_ = false;  // the window is taken as all zero until then
  std::size_t waiting_ = 0;
  // Left unset: the window is cleared on the first fold, and only `waiting_` bytes are read.
  std::array<std::uint8_t, CRC_FOLD_GROUP> window_;
  std::array<std::uint8_t, CRC_FOLD_GROUP> wait_;
};

}  // namespace upd::codec
