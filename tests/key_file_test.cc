// Key files through the codec's one parser, and the SHA-256 behind the fingerprints, against
// FIPS 180-4's examples and a reference written apart.
#include "codec/key_file.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/sha256.h"
#include "tests/support/sha256.h"

namespace upd::codec {
namespace {

// Writes the high four bits of each byte first, in lower case, so that the result can be compared
// with the digests below as text: 0xBA gives "ba".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

// The view's own length is passed on, so the text may hold zero bytes and needs no terminator.
std::string sha256_hex(std::string_view s) {
  return hex(sha256({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}));
}

// A set that no build uses, to see which names a file changed.
KeyValues base() {
  // Each key repeats a byte of its own, so a value stored under the wrong name, or a key changed
  // by mistake, shows in the comparison. The lengths are those the parser demands: 8, 7, 7, 6 and
  // 7 bytes.
  return {{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11},
          {0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22},
          {0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33},
          {0x44, 0x44, 0x44, 0x44, 0x44, 0x44},
          {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
}

TEST(Sha256, FipsExamplesAndBlockEdges) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes are exactly 15625 blocks of 64, so the padding forms a block of its own.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Where the padding takes one block or two, and whole blocks.
  for (std::size_t n : {1u, 35u, 54u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    // SHA-256 appends one byte and an 8-byte length: 55 + 9 = 64 still fits one block, 56 + 9 = 65
    // needs a second, and 119 and 120 do the same at 128. The letter changes with n, so the inputs
    // differ in content as well as in length.
    const std::string s(n, static_cast<char>('A' + n % 26));
    EXPECT_EQ(sha256_hex(s), test::sha256(s)) << n;
  }
}

TEST(KeyFile, GoodFiles) {
  KeyValues all = base();
  all.key_a = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  all.key_b = {0xf1, 0xe2, 0xd3, 0xc4, 0xb5, 0xa6, 0x97};
  all.xkey_1 = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07};
  all.xkey_2 = {0x7f, 0x6e, 0x5d, 0x4c, 0x3b, 0x2a};
  all.xtag = {0x41, 0x42, 0x43, 0x44, 0x45, 0xfe, 0x80};
  // Only this key is set apart from base(), so the expected value also demands that the other four
  // names keep what they had.
  KeyValues only_a = base();
  only_a.key_a = all.key_a;
  KeyValues only_xtag = base();
  only_xtag.xtag = all.xtag;
  const std::string full =
      "key_a = 0102030405060708\n"
      "key_b = f1e2d3c4b5a697\n"
      "xkey_1 = a1b2c3d4e5f607\n"
      "xkey_2 = 7f6e5d4c3b2a\n"
      "xtag = 4142434445fe80\n";
  const struct {
    const char* name;
    std::string text;
    KeyValues expected;
  } cases[] = {
      {"empty", "", base()},
      {"blank lines and comments", "\n  \n# key_a = 00\n\t# indented\n", base()},
      {"all five", full, all},
      {"another order, CRLF, upper-case digits, no final line end",
       "xtag=4142434445FE80\r\nkey_a=0102030405060708\r\nkey_b = F1E2D3C4B5A697\r\n"
       "xkey_2 =\t7F6E5D4C3B2A\r\nxkey_1= A1B2C3D4E5F607",
       all},
      {"a byte-order mark", "\xEF\xBB\xBFkey_a = 0102030405060708\n", only_a},
      {"a comment after the value", "key_a = 0102030405060708  # network A\n", only_a},
      {"one name, the rest kept", "xtag = 4142434445fe80\n", only_xtag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing starts from a filled set, because names missing from the text must keep their
    // values; the empty text must leave all five as they are.
    KeyValues keys = base();
    KeyFileFault fault;
    ASSERT_TRUE(parse_key_file(c.text, &keys, &fault)) << fault.line << ": " << fault.reason();
    EXPECT_TRUE(keys == c.expected);
  }
}

TEST(KeyFile, EachKindOfBadLine) {
  const std::string good = "# network A\nkey_a = 0102030405060708\n\n";  // lines 1 to 3
  const struct {
    const char* name;
    // A std::string, since one case holds a zero byte: its length 23 is given outright (8 for
    // "key_b = ", 4 digits, the zero, 10 digits), as a plain literal would end at the zero.
    std::string line;  // line 4
    std::string reason;
  } cases[] = {
      {"no equals sign", "key_b f1e2d3c4b5a697", "not NAME = HEX"},
      {"no name", "= f1e2d3c4b5a697", "not NAME = HEX"},
      {"unknown name", "key_c = 01", "unknown name 'key_c'"},
      {"names are lower case", "KEY_B = f1e2d3c4b5a697", "unknown name 'KEY_B'"},
      {"unknown name not fit to quote", "k\x01y = 01", "unknown name"},
      {"repeated name", "key_a = 0807060504030201", "key_a given twice (first on line 2)"},
      {"too short", "key_b = f1e2d3c4b5a6", "key_b needs 7 bytes (14 hex digits), not 6"},
      {"too long", "xkey_2 = 7f6e5d4c3b2a19", "xkey_2 needs 6 bytes (12 hex digits), not 7"},
      {"odd digits", "xtag = 4142434445fe8", "xtag needs 7 bytes (14 hex digits), not 13 digits"},
      {"empty value", "xkey_1 =", "xkey_1 needs 7 bytes (14 hex digits), not 0"},
      {"not hex", "key_b = f1e2d3c4b5a6zz", "key_b: not hexadecimal digits"},
      {"0x prefix", "key_b = 0xf1e2d3c4b5a697", "key_b: not hexadecimal digits"},
      {"spaces inside", "key_b = f1 e2 d3 c4 b5 a6 97", "key_b: not hexadecimal digits"},
      {"zero byte", "key_b = f1e2d300b5a697", "key_b: byte 4 is zero"},
      {"zero first byte", "xtag = 0042434445fe80", "xtag: byte 1 is zero"},
      {"zero byte in the text", std::string("key_b = f1e2\0d3c4b5a697", 23),
       "a zero byte in the text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Followed by a good line, or last without a line end.
    for (const std::string rest : {"\nxtag = 4142434445fe80\n", "\r\nxtag = 4142434445fe80", ""}) {
      KeyValues keys = base();
      KeyFileFault fault;
      EXPECT_FALSE(parse_key_file(good + c.line + rest, &keys, &fault));
      // The line end after the bad line must not count as part of its value: with CRLF the 13
      // digits of xtag are still reported as 13.
      EXPECT_EQ(fault.line, 4u);
      EXPECT_EQ(fault.reason(), c.reason);
      EXPECT_TRUE(keys == base()) << "changed though refused";
    }
  }
}

TEST(KeyFile, FingerprintIsTheStartOfTheSetsDigest) {
  const KeyValues keys = base();
  std::string all;
  // The order of the keys is part of the fingerprint's definition, as they are joined without
  // names or separators before hashing.
  for (const Key k :
       {Key(keys.key_a), Key(keys.key_b), Key(keys.xkey_1), Key(keys.xkey_2), Key(keys.xtag)}) {
    all.append(k.begin(), k.end());
  }
  // 8 + 7 + 7 + 6 + 7 = 35 bytes.
  ASSERT_EQ(all.size(), 35u);
  // The fingerprint is read as a C string, so it must end in a zero after its 8 hex digits, which
  // stand for the digest's first 4 bytes.
  EXPECT_EQ(std::string(fingerprint(keys).data()), test::sha256(all).substr(0, 8));
  KeyValues other = keys;
  // One bit in the last byte of the last key is flipped, which shows that the hash reaches the end
  // of the set.
  other.xtag[6] ^= 1;
  EXPECT_NE(fingerprint(other), fingerprint(keys));
}

}  // namespace
}  // namespace upd::codec
