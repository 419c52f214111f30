// Header layouts of the wrapped update file, encoded as explicit little-endian bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/scramble.h"

namespace upd::codec {

inline constexpr std::size_t UPDATE_HEADER_SIZE = 6;
inline constexpr std::size_t EXTENDED_HEADER_SIZE = 91;
inline constexpr std::size_t TAG_SIZE = 81;

// The largest body either form can describe: body_length is 32 bits.
inline constexpr std::uint64_t MAX_BODY_LENGTH = 0xFFFFFFFFu;

struct UpdateHeader {
  std::uint32_t body_length = 0;
  std::uint16_t checksum = 0;
};

struct ExtendedHeader {
  std::array<std::uint8_t, TAG_SIZE> tag{};
  std::uint32_t body_length = 0;
  std::uint16_t checksum = 0;
  std::int16_t param1 = 0;
  std::int16_t param2 = 0;
};

std::array<std::uint8_t, UPDATE_HEADER_SIZE> encode_header(const UpdateHeader& h);
std::array<std::uint8_t, EXTENDED_HEADER_SIZE> encode_header(const ExtendedHeader& h);
UpdateHeader decode_update_header(std::span<const std::uint8_t, UPDATE_HEADER_SIZE> bytes);
ExtendedHeader decode_extended_header(std::span<const std::uint8_t, EXTENDED_HEADER_SIZE> bytes);

// The tag field: `xtag` and its terminating zero, scrambled by one pass of `xkey1` over positions
// 1..|xtag|; the bytes behind it are zero. `xtag` must be shorter than the field.
constexpr std::array<std::uint8_t, TAG_SIZE> make_tag(Key xtag, Key xkey1) {
  std::array<std::uint8_t, TAG_SIZE> tag{};
  for (std::size_t i = 0; i < xtag.size(); ++i) tag[i] = xtag[i];  // tag[|xtag|] stays 0
  scramble_pass(tag.data(), xtag.size(), xkey1);
  return tag;
}

}  // namespace upd::codec
