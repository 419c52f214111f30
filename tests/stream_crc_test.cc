// The checksum of a body found without unscrambling it, against the plain way and the slow model.
#include "codec/stream_crc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codec/crc.h"
#include "codec/scramble.h"
#include "tests/support/files.h"
#include "tests/support/keys.h"
#include "tests/support/model.h"

namespace upd::codec {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Polynomial product reduced one bit at a time, as long multiplication on paper.
std::uint16_t slow_multiply(std::uint16_t a, std::uint16_t b) {
  std::uint32_t r = 0;
  for (int i = 15; i >= 0; --i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x11021;
    if (b & (1u << i)) r ^= a;
  }
  return static_cast<std::uint16_t>(r);
}

TEST(StreamCrc, MultiplyAndShift) {
  std::mt19937 gen(3);
  for (int i = 0; i < 2000; ++i) {
    const auto a = static_cast<std::uint16_t>(gen());
    const auto b = static_cast<std::uint16_t>(gen());
    ASSERT_EQ(crc_multiply(a, b), slow_multiply(a, b)) << a << " " << b;
  }
  // Shifting by n bytes is feeding n zero bytes.
  for (std::size_t n : {0u, 1u, 2u, 3u, 55u, 56u, 1000u, 65535u, 65536u, 1u << 20}) {
    const std::string zeros(n, '\0');
    for (std::uint16_t r : {0x0001, 0x8000, 0x1EE4, 0xFFFF}) {
      EXPECT_EQ(crc_shift(r, n), crc_update(r, bytes(zeros))) << n << " " << r;
    }
  }
}

TEST(StreamCrc, PlainChecksumIsBodyChecksumXorKeyStreamChecksum) {
  const struct {
    std::string first, second;
  } key_sets[] = {{test::KEY_A, test::KEY_B},
                  {test::XKEY_1, test::XKEY_2},
                  {"\x01", "\x80"},
                  {"\x11\x22\x33\x44\x55\x66\x77\x88", "\x99\xAA\xBB\xCC"},
                  {"abc", "defgh"}};
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {4095u, 4096u, 65535u, 65536u, (1u << 20) + 3, 3000017u}) {
    lengths.push_back(n);
  }
  for (const auto& k : key_sets) {
    const KeyStream stream = make_key_stream(bytes(k.first), bytes(k.second));
    for (std::size_t n : lengths) {
      SCOPED_TRACE(testing::Message()
                   << k.first.size() << "+" << k.second.size() << " keys, " << n << " bytes");
      const std::string plain = test::random_bytes(n, static_cast<std::uint32_t>(n) + 1);
      const std::string body = model::scramble(plain, k.first, k.second);
      // The key stream alone is the body of zeros.
      ASSERT_EQ(key_stream_crc(stream, n),
                model::crc(model::scramble(std::string(n, '\0'), k.first, k.second)));
      ASSERT_EQ(crc_update(0, bytes(body)) ^ key_stream_crc(stream, n), model::crc(plain));
    }
  }
}

}  // namespace
}  // namespace upd::codec
