// Checksum kernels and the one entry point that picks among them.
#include "codec/crc.h"

namespace upd::codec {

std::uint16_t crc_update_table(std::uint16_t r, std::span<const std::uint8_t> data) {
  for (std::uint8_t c : data) {
    r = static_cast<std::uint16_t>(crc_table[r >> 8] ^ (r << 8) ^ c);
  }
  return r;
}

std::uint16_t crc_update(std::uint16_t r, std::span<const std::uint8_t> data) {
  return crc_update_table(r, data);
}

}  // namespace upd::codec
