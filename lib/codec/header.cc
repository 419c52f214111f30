// Little-endian encoding of the two header layouts.
#include "codec/header.h"

#include <algorithm>

namespace upd::codec {
namespace {

// Shifts put the low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  put_u16(p, static_cast<std::uint16_t>(v));
  put_u16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  // The high half is widened to unsigned 32 bits before the shift, which keeps a set top bit out
  // of signed int arithmetic.
  return get_u16(p) | (static_cast<std::uint32_t>(get_u16(p + 2)) << 16);
}

}  // namespace

std::array<std::uint8_t, UPDATE_HEADER_SIZE> encode_header(const UpdateHeader& h) {
  std::array<std::uint8_t, UPDATE_HEADER_SIZE> b{};
  put_u32(&b[0], h.body_length);
  put_u16(&b[4], h.checksum);
  return b;
}

std::array<std::uint8_t, EXTENDED_HEADER_SIZE> encode_header(const ExtendedHeader& h) {
  std::array<std::uint8_t, EXTENDED_HEADER_SIZE> b{};
  std::copy(h.tag.begin(), h.tag.end(), b.begin());
  // The tag fills bytes 0 to 80, so the length starts at 81, the checksum at 85 and the two
  // numbers at 87 and 89, ending at 91. These offsets are odd, which the byte-wise helpers allow,
  // and decode_extended_header has to use the same ones.
  put_u32(&b[81], h.body_length);
  put_u16(&b[85], h.checksum);
  // The cast keeps the two's complement bits, so -2 becomes 0xFFFE, stored as FE FF; decoding
  // casts back to the same value.
  put_u16(&b[87], static_cast<std::uint16_t>(h.param1));
  put_u16(&b[89], static_cast<std::uint16_t>(h.param2));
  return b;
}

UpdateHeader decode_update_header(std::span<const std::uint8_t, UPDATE_HEADER_SIZE> bytes) {
  return {get_u32(&bytes[0]), get_u16(&bytes[4])};
}

ExtendedHeader decode_extended_header(std::span<const std::uint8_t, EXTENDED_HEADER_SIZE> bytes) {
  ExtendedHeader h;
  // The tag is copied as it stands, still scrambled and not compared with anything.
  std::copy(bytes.begin(), bytes.begin() + TAG_SIZE, h.tag.begin());
  h.body_length = get_u32(&bytes[81]);
  h.checksum = get_u16(&bytes[85]);
  h.param1 = static_cast<std::int16_t>(get_u16(&bytes[87]));
  h.param2 = static_cast<std::int16_t>(get_u16(&bytes[89]));
  return h;
}

}  // namespace upd::codec
