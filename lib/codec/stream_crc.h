// Checksum arithmetic for verifying a scrambled body without unscrambling it. The checksum has no
// initial value and no final XOR, so it is linear: crc(a ^ b) = crc(a) ^ crc(b) for equal lengths,
// and the checksum of the plain content is that of the body XOR that of the key stream.
#pragma once

#include <cstdint>

#include "codec/scramble.h"

namespace upd::codec {

// a * b mod P, for remainders a and b.
std::uint16_t crc_multiply(std::uint16_t a, std::uint16_t b);

// r * x^(8 bytes) mod P: the register `r` after `bytes` zero bytes have been fed to it.
std::uint16_t crc_shift(std::uint16_t r, std::uint64_t bytes);

// The checksum of the key stream that scramble_body applies to body positions 0..length-1
// (position 0 takes no key byte), in O(log length) steps.
std::uint16_t key_stream_crc(const KeyStream& keys, std::uint64_t length);

}  // namespace upd::codec
