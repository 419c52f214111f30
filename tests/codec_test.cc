// The codec against its check values and against the slow model, whole and in chunks.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/crc.h"
#include "codec/header.h"
#include "codec/scramble.h"
#include "tests/support/files.h"
#include "tests/support/model.h"

namespace upd::codec {
namespace {

// A view, not a copy: the characters behind `s` must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The braces still pick the iterator-range constructor, as iterators cannot convert to uint8_t
// elements.
std::vector<std::uint8_t> vec(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Crc, CheckValues) {
  // The register starts at 0 and takes bytes in at its low end, so one or two bytes come out as
  // themselves. In "abc" the third byte pushes 0x61 out: 0x6263 ^ 0x7C87, the table entry for
  // 0x61, is 0x1EE4.
  const struct {
    std::string_view input;
    std::uint16_t crc;
  } cases[] = {{"", 0x0000},    {"a", 0x0061},         {"ab", 0x6162},
               {"abc", 0x1EE4}, {"123456789", 0xBEEF}, {"\xFF", 0x00FF}};
  for (const auto& c : cases) {
    EXPECT_EQ(crc_update(0, bytes(c.input)), c.crc) << c.input;
    // The model is pinned to the same constants, so the chunking test below can rely on it for
    // longer input.
    EXPECT_EQ(model::crc(c.input), c.crc) << c.input;
  }
}

// Entry 1 is the polynomial itself, and entries combine by XOR: 0x1021 ^ 0x2042 = 0x3063 for entry
// 3.
TEST(Crc, TableEntries) {
  EXPECT_EQ(crc_table[0], 0x0000);
  EXPECT_EQ(crc_table[1], 0x1021);
  EXPECT_EQ(crc_table[2], 0x2042);
  EXPECT_EQ(crc_table[3], 0x3063);
  EXPECT_EQ(crc_table[128], 0x9188);
  EXPECT_EQ(crc_table[255], 0x1EF0);
}

TEST(Crc, AnyChunkingMatchesModel) {
  std::mt19937 gen(7);
  for (std::size_t size : {0u, 1u, 2u, 15u, 16u, 17u, 255u, 4096u, 100003u}) {
    const std::string data = test::random_bytes(size, static_cast<std::uint32_t>(size));
    const std::uint16_t expected = model::crc(data);
    EXPECT_EQ(crc_update(0, bytes(data)), expected) << size;
    for (int trial = 0; trial < 20; ++trial) {
      std::uint16_t r = 0;
      std::size_t at = 0;
      while (at < size) {
        // The draw can be 0, so empty chunks are tried too and must leave the register unchanged.
        std::size_t n = std::min<std::size_t>(size - at, gen() % 300);
        r = crc_update(r, bytes(std::string_view(data).substr(at, n)));
        at += n;
      }
      ASSERT_EQ(r, expected) << size << " trial " << trial;
    }
  }
}

// Lengths 8 and 7 share no factor, so the two keys line up again only after 56 bytes.
const std::vector<std::uint8_t> KA = vec("\x11\x22\x33\x44\x55\x66\x77\x88");
const std::vector<std::uint8_t> KB = vec("\x91\xa2\xb3\xc4\xd5\xe6\xf7");

// Each key repeats by its own length: position 8 is 8 % 8 = 0 in KA but 8 % 7 = 1 in KB, and 56 is
// 0 in both.
TEST(Scramble, KeyBytePositions) {
  EXPECT_EQ(key_byte(KA, 8), KA[0]);
  EXPECT_EQ(key_byte(KB, 8), KB[1]);
  EXPECT_EQ(key_byte(KA, 56), KA[0]);
  EXPECT_EQ(key_byte(KB, 56), KB[0]);
}

// A length of 4 changes bytes 1 to 4, so the buffer needs one byte more than the length passed.
// The second pass XORs the same key bytes and restores the zeros.
TEST(Scramble, PassLeavesByteZeroAndTouchesByteN) {
  std::vector<std::uint8_t> buf(5, 0);
  scramble_pass(buf.data(), 4, KA);
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{0, KA[1], KA[2], KA[3], KA[4]}));
  scramble_pass(buf.data(), 4, KA);
  EXPECT_EQ(buf, std::vector<std::uint8_t>(5, 0));
}

TEST(Scramble, BodyMatchesTwoPassesInAnyChunking) {
  const KeyStream keys = make_key_stream(KA, KB);
  ASSERT_EQ(keys.period, 56u);
  std::mt19937 gen(11);
  // 55, 56 and 57 lie around one key period, and 113 is one past two periods.
  for (std::size_t size : {0u, 1u, 2u, 7u, 8u, 55u, 56u, 57u, 113u, 5000u}) {
    const std::string plain = test::random_bytes(size, static_cast<std::uint32_t>(size) + 1);
    const std::string expected = model::scramble(plain, model::str(KA), model::str(KB));
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<std::uint8_t> body = vec(plain);
      std::size_t at = 0;
      while (at < size) {
        std::size_t n = std::min<std::size_t>(size - at, 1 + gen() % 97);
        // `at` is the chunk's offset in the whole body; it keeps the key stream in step across
        // chunks.
        scramble_body(keys, at, std::span(body).subspan(at, n));
        at += n;
      }
      ASSERT_EQ(model::str(body), expected) << size << " trial " << trial;
      // The same stream undoes itself, chunked differently.
      scramble_body(keys, 0, body);
      ASSERT_EQ(model::str(body), plain);
    }
  }
}

TEST(Scramble, ShortBodies) {
  const KeyStream keys = make_key_stream(KA, KB);
  std::vector<std::uint8_t> one{0x5A};
  scramble_body(keys, 0, one);
  EXPECT_EQ(one[0], 0x5A);
  std::vector<std::uint8_t> two{0x5A, 0x3C};
  scramble_body(keys, 0, two);
  // Byte 0 is never scrambled, and byte 1 takes both keys: 0x3C ^ 0x22 ^ 0xA2 = 0xBC.
  EXPECT_EQ(two[1], 0x3C ^ KA[1] ^ KB[1]);
}

TEST(Header, UpdateHeaderIsLittleEndian) {
  const UpdateHeader h{0x04030201, 0xBEEF};
  const auto b = encode_header(h);
  EXPECT_EQ(model::str(b), std::string("\x01\x02\x03\x04\xEF\xBE", 6));
  const UpdateHeader d = decode_update_header(b);
  EXPECT_EQ(d.body_length, h.body_length);
  EXPECT_EQ(d.checksum, h.checksum);
}

TEST(Header, ExtendedHeaderFieldsAndTag) {
  const auto xtag = vec("TAGCONS");
  const auto xkey1 = vec("\x81\x82\x83\x84\x85\x86\x87");
  ExtendedHeader h;
  h.tag = make_tag(xtag, xkey1);
  h.body_length = 0xA1B2C3D4;
  h.checksum = 0x1EE4;
  h.param1 = 12;
  // A negative value shows that the sign survives: it is stored as FF FF and must decode to -1,
  // not 65535.
  h.param2 = -1;
  const auto b = encode_header(h);
  // The explicit length 10 keeps the zero byte inside the literal, which would otherwise end the
  // string early.
  const std::string expected = model::extended_tag("TAGCONS", model::str(xkey1)) +
                               std::string("\xD4\xC3\xB2\xA1\xE4\x1E\x0C\x00\xFF\xFF", 10);
  EXPECT_EQ(model::str(b), expected);
  EXPECT_EQ(b[0], 'T');
  // The terminator is 0 at position 7, and 7 % 7 = 0 selects xkey1[0], so the XOR leaves the key
  // byte itself.
  EXPECT_EQ(b[7], xkey1[0]);  // the scrambled terminator
  EXPECT_EQ(b[8], 0);
  const ExtendedHeader d = decode_extended_header(b);
  EXPECT_EQ(d.tag, h.tag);
  EXPECT_EQ(d.body_length, h.body_length);
  EXPECT_EQ(d.checksum, h.checksum);
  EXPECT_EQ(d.param1, 12);
  EXPECT_EQ(d.param2, -1);
}

}  // namespace
}  // namespace upd::codec
