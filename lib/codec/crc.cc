// The portable checksum kernels and the one entry point that picks among all of them.
#include "codec/crc.h"

#include "codec/simd.h"

namespace upd::codec {
namespace {

// SLICE[j][b] = b * x^(8 (j + 2)) mod P: what byte b contributes when j + 2 bytes follow it.
constexpr auto SLICE = [] {
  std::array<std::array<std::uint16_t, 256>, 16> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned r = b << 8;
    for (auto& table : t) {
      r = crc_table[r >> 8] ^ ((r << 8) & 0xFFFF);
      table[b] = static_cast<std::uint16_t>(r);
    }
  }
  return t;
}();

}  // namespace

std::uint16_t crc_update_table(std::uint16_t r, std::span<const std::uint8_t> data) {
  for (std::uint8_t c : data) {
    r = static_cast<std::uint16_t>(crc_table[r >> 8] ^ (r << 8) ^ c);
  }
  return r;
}

std::uint16_t crc_update_slice16(std::uint16_t r, std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 16; n -= 16, p += 16) {
    // r * x^128 + block: the register's two bytes are followed by 17 and 16 bytes of shifting,
    // the block's last two bytes need no reduction.
    const unsigned s = SLICE[15][r >> 8] ^ SLICE[14][r & 0xFF] ^ SLICE[13][p[0]] ^ SLICE[12][p[1]] ^
                       SLICE[11][p[2]] ^ SLICE[10][p[3]] ^ SLICE[9][p[4]] ^ SLICE[8][p[5]] ^
                       SLICE[7][p[6]] ^ SLICE[6][p[7]] ^ SLICE[5][p[8]] ^ SLICE[4][p[9]] ^
                       SLICE[3][p[10]] ^ SLICE[2][p[11]] ^ SLICE[1][p[12]] ^ SLICE[0][p[13]] ^
                       (unsigned{p[14]} << 8) ^ p[15];
    r = static_cast<std::uint16_t>(s);
  }
  return crc_update_table(r, {p, n});
}

std::span<const CrcKernel> crc_kernels() {
  static const std::vector<CrcKernel> kernels = join_kernels(
      simd_crc_kernels(),
      {{"slice16", crc_update_slice16, on_any_cpu}, {"table", crc_update_table, on_any_cpu}});
  return kernels;
}

std::uint16_t crc_update(std::uint16_t r, std::span<const std::uint8_t> data) {
  static CrcFn* const best = first_available(crc_kernels());
  return best(r, data);
}

}  // namespace upd::codec
