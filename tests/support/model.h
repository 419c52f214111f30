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

// The little-endian number in the `bytes` bytes of `s` from `at`.
inline std::uint64_t le_value(std::string_view s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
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

// A wrapped file of `plain` (its header, then its body) with body byte `at` flipped by `mask`, and
// what restoring it gives: the scrambler is an XOR, so the same byte of the content flips and the
// checksum no longer matches it.
struct Damaged {
  std::string file;
  std::string restored;
};

inline Damaged damaged(std::string_view file, std::string_view plain, std::size_t at,
                       unsigned char mask = 1) {
  Damaged d{std::string(file), std::string(plain)};
  d.file[file.size() - plain.size() + at] ^= static_cast<char>(mask);
  d.restored[at] ^= static_cast<char>(mask);
  return d;
}

template <typename Bytes>
std::string str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

}  // namespace upd::model
