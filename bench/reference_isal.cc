// ISA-L's T10-DIF CRC: a 16-bit, MSB-first CRC with PCLMULQDQ folding, chosen by ISA-L at run
// time. Another polynomial, so only its speed is comparable.
#include <isa-l/crc.h>

#include "bench/reference.h"

namespace upd::bench {
namespace {

std::uint16_t isal_t10dif(std::uint16_t r, const std::uint8_t* data, std::size_t n) {
  return crc16_t10dif(r, data, n);
}

}  // namespace

std::span<const ReferenceCrc> reference_crcs() {
  static constexpr ReferenceCrc crcs[] = {{"isal_crc16_t10dif", isal_t10dif}};
  return crcs;
}

}  // namespace upd::bench
