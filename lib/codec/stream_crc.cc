// Remainders modulo P = x^16 + 0x1021 multiplied, and the checksum of a periodic key stream.
#include "codec/stream_crc.h"

#include <span>

#include "codec/crc.h"

namespace upd::codec {
namespace {

// A run of bytes as the checksum sees it: its remainder, and x^(8 |run|) mod P, which is what
// the remainder of everything before the run gets multiplied by.
struct Run {
  std::uint16_t crc = 0;
  std::uint16_t shift = 1;
};

Run join(Run a, Run b) {
  return {static_cast<std::uint16_t>(crc_multiply(a.crc, b.shift) ^ b.crc),
          crc_multiply(a.shift, b.shift)};
}

// `run` repeated `times` times, by doubling.
Run repeat(Run run, std::uint64_t times) {
  Run out;
  for (; times != 0; times >>= 1) {
    if (times & 1) out = join(out, run);
    run = join(run, run);
  }
  return out;
}

}  // namespace

std::uint16_t crc_multiply(std::uint16_t a, std::uint16_t b) {
  std::uint32_t product = 0;
  for (int i = 0; i < 16; ++i) {
    if (b & (1u << i)) product ^= static_cast<std::uint32_t>(a) << i;
  }
  for (int i = 30; i >= 16; --i) {
    if (product & (1u << i)) product ^= (0x10000u | CRC_POLY) << (i - 16);
  }
  return static_cast<std::uint16_t>(product);
}

std::uint16_t crc_shift(std::uint16_t r, std::uint64_t bytes) {
  // x^8 is its own remainder; one zero byte multiplies by it.
  return crc_multiply(r, repeat({0, 0x0100}, bytes).shift);
}

std::uint16_t key_stream_crc(const KeyStream& keys, std::uint64_t length) {
  if (length == 0) return 0;
  const std::span<const std::uint8_t> window(keys.window);
  const Run period{crc_update(0, window.first(keys.period)), crc_shift(1, keys.period)};
  const std::size_t rest = static_cast<std::size_t>(length % keys.period);
  Run all = repeat(period, length / keys.period);
  all.crc = crc_update(all.crc, window.first(rest));
  // The stream as computed starts with window[0]; the body's byte 0 takes no key byte.
  return all.crc ^ crc_shift(window[0], length - 1);
}

}  // namespace upd::codec
