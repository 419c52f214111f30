// A slow model of the wrapped-file format written straight from its definition, kept apart from
// the codec so that the two can check each other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace upd::model {

// Shift register fed bit by bit, most significant first, into its low end; no augmentation.
inline std::uint16_t crc(std::string_view data) {
  std::uint32_t r = 0;
  for (unsigned char c : data) {
    for (int bit = 7; bit >= 0; --bit) {
      std::uint32_t top = (r >> 15) & 1;
      r = ((r << 1) | ((c >> bit) & 1)) & 0xFFFF;
      if (top) r ^= 0x1021;
    }
  }
  return static_cast<std::uint16_t>(r);
}

// Two passes over positions 1..L of a buffer one byte longer than the content.
inline std::string scramble(std::string_view plain, std::string_view key1, std::string_view key2) {
  std::string buf(plain);
  buf.push_back('\0');
  const std::size_t n = plain.size();
  for (std::size_t p = 1; p <= n; ++p) buf[p] = static_cast<char>(buf[p] ^ key1[p % key1.size()]);
  for (std::size_t p = 1; p <= n; ++p) buf[p] = static_cast<char>(buf[p] ^ key2[p % key2.size()]);
  buf.pop_back();
  return buf;
}

inline std::string le(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

inline std::string wrap_basic(std::string_view plain, std::string_view key_a,
                              std::string_view key_b) {
  return le(plain.size(), 4) + le(crc(plain), 2) + scramble(plain, key_a, key_b);
}

inline std::string extended_tag(std::string_view xtag, std::string_view xkey1) {
  std::string tag(81, '\0');
  tag.replace(0, xtag.size(), xtag);
  for (std::size_t p = 1; p <= xtag.size(); ++p) {
    tag[p] = static_cast<char>(tag[p] ^ xkey1[p % xkey1.size()]);
  }
  return tag;
}

inline std::string wrap_extended(std::string_view plain, std::string_view xtag,
                                 std::string_view xkey1, std::string_view xkey2,
                                 std::int16_t param1, std::int16_t param2) {
  return extended_tag(xtag, xkey1) + le(plain.size(), 4) + le(crc(plain), 2) +
         le(static_cast<std::uint16_t>(param1), 2) + le(static_cast<std::uint16_t>(param2), 2) +
         scramble(plain, xkey1, xkey2);
}

template <typename Bytes>
std::string str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

}  // namespace upd::model
