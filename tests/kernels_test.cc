// Every compiled-in checksum, fold and scrambler kernel against the slow model: all short
// lengths, long random ones, misaligned data, any incoming register or body position, any
// chunking.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codec/crc.h"
#include "codec/scramble.h"
#include "tests/support/files.h"
#include "tests/support/model.h"

namespace upd::codec {

template <typename Fn>
void PrintTo(const Kernel<Fn>& k, std::ostream* os) {
  *os << k.name;
}

namespace {

// A copy of `data` at `offset` in a buffer that ends where the data ends, so that a kernel
// reading past either end of its span meets AddressSanitizer's redzone.
struct Placed {
  std::vector<std::uint8_t> buffer;
  std::span<std::uint8_t> bytes;
};

Placed place(std::string_view data, std::size_t offset) {
  Placed p;
  p.buffer.resize(offset + data.size());
  std::copy(data.begin(), data.end(), p.buffer.begin() + static_cast<std::ptrdiff_t>(offset));
  p.bytes = std::span(p.buffer).subspan(offset);
  return p;
}

std::string str(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Empty when equal, else where the bytes first differ: long buffers are unreadable in a report.
std::string difference(std::string_view got, std::string_view expected) {
  const auto [g, e] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  if (g == got.end() && e == expected.end()) return "";
  return "byte " + std::to_string(g - got.begin()) + " of " + std::to_string(got.size()) + "/" +
         std::to_string(expected.size());
}

template <typename K>
std::string kernel_name(const testing::TestParamInfo<K>& info) {
  return info.param.name;
}

// Feeding bits on from register r is feeding them after r's two bytes from a zero start: from
// zero, the register simply holds the first two bytes.
std::uint16_t model_crc(std::uint16_t r, std::string_view data) {
  std::string fed{static_cast<char>(r >> 8), static_cast<char>(r & 0xFF)};
  fed += data;
  return model::crc(fed);
}

class CrcKernel : public testing::TestWithParam<codec::CrcKernel> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << "this CPU cannot run " << GetParam().name;
  }

  std::uint16_t run(std::uint16_t r, std::string_view data, std::size_t offset) const {
    const Placed p = place(data, offset);
    return GetParam().fn(r, p.bytes);
  }

  std::mt19937 gen{20250611};
};

TEST_P(CrcKernel, EveryShortLengthAnyRegisterAnyAlignment) {
  // All lengths up to a few strides of the widest kernel, and around the point where the XOR
  // folding kernel takes over (2 KiB).
  const struct { std::size_t from, to; } ranges[] = {{0, 640}, {1900, 2700}};
  const std::string data = test::random_bytes(ranges[1].to, 1);
  for (const auto& range : ranges) {
    for (std::size_t n = range.from; n <= range.to; ++n) {
      const std::string_view d(data.data(), n);
      const auto r = static_cast<std::uint16_t>(gen());
      const std::size_t offset = gen() % 64;
      ASSERT_EQ(run(0, d, offset), model::crc(d)) << "length " << n << " offset " << offset;
      ASSERT_EQ(run(r, d, offset), model_crc(r, d)) << "length " << n << " register " << r;
    }
  }
}

TEST_P(CrcKernel, LongRandomLengths) {
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t n = gen() % 40000;
    const std::string data = test::random_bytes(n, static_cast<std::uint32_t>(trial));
    const auto r = static_cast<std::uint16_t>(gen());
    const std::size_t offset = gen() % 64;
    ASSERT_EQ(run(r, data, offset), model_crc(r, data)) << "length " << n << " register " << r;
  }
}

TEST_P(CrcKernel, UniformContent) {
  // Long runs of equal bytes keep every lane's accumulator at its extremes.
  for (char c : {'\0', '\xFF'}) {
    const std::string data(5000, c);
    for (std::uint16_t r : {0x0000, 0xFFFF}) ASSERT_EQ(run(r, data, 3), model_crc(r, data));
  }
}

TEST_P(CrcKernel, AnySplitIntoChunks) {
  const std::string data = test::random_bytes(30000, 5);
  const std::uint16_t expected = model::crc(data);
  for (int trial = 0; trial < 30; ++trial) {
    // Chunks from empty up to a few lanes' worth, each at its own alignment.
    const std::size_t largest = trial % 2 ? 600 : 5000;
    std::uint16_t r = 0;
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t n = std::min(data.size() - at, gen() % largest);
      r = run(r, std::string_view(data).substr(at, n), gen() % 64);
      at += n;
    }
    ASSERT_EQ(r, expected) << "trial " << trial;
  }
}

INSTANTIATE_TEST_SUITE_P(Compiled, CrcKernel,
                         testing::ValuesIn(crc_kernels().begin(), crc_kernels().end()),
                         kernel_name<codec::CrcKernel>);

// The streamed checksum with each fold kernel: pieces of any size, in any order of short and
// long, give the checksum of the whole, read at any point and after a reset.
class CrcFoldKernel : public testing::TestWithParam<codec::CrcFoldKernel> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << "this CPU cannot run " << GetParam().name;
  }

  std::mt19937 gen{20251224};
};

TEST_P(CrcFoldKernel, AnyPiecesGiveTheWhole) {
  const std::string data = test::random_bytes(70000, 6);
  CrcStream crc(GetParam().fn);
  for (int trial = 0; trial < 40; ++trial) {
    // Pieces around the group size, below it, and far above it.
    const std::size_t largest = trial % 3 == 0 ? 3 : trial % 3 == 1 ? 1100 : 20000;
    crc.reset();
    std::size_t at = 0;
    while (at < data.size()) {
      const std::size_t n = std::min(data.size() - at, gen() % largest);
      const Placed p = place(std::string_view(data).substr(at, n), gen() % 64);
      crc.update(p.bytes);
      at += n;
      if (gen() % 8 == 0) {
        ASSERT_EQ(crc.value(), model::crc(std::string_view(data).substr(0, at))) << "at " << at;
      }
    }
    ASSERT_EQ(crc.value(), model::crc(data)) << "trial " << trial;
  }
}

TEST_P(CrcFoldKernel, EveryLengthAroundTheGroup) {
  const std::string data = test::random_bytes(3 * CRC_FOLD_GROUP + 40, 7);
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const std::string_view d(data.data(), n);
    CrcStream crc(GetParam().fn);
    crc.update(place(d, n % 61).bytes);
    ASSERT_EQ(crc.value(), model::crc(d)) << "length " << n;
  }
  // Equal bytes keep the fold's top block nonzero through every step.
  for (char c : {'\0', '\xFF'}) {
    const std::string same(4 * CRC_FOLD_GROUP + 9, c);
    CrcStream crc(GetParam().fn);
    crc.update(place(same, 5).bytes);
    ASSERT_EQ(crc.value(), model::crc(same));
  }
}

INSTANTIATE_TEST_SUITE_P(Compiled, CrcFoldKernel,
                         testing::ValuesIn(crc_fold_kernels().begin(), crc_fold_kernels().end()),
                         kernel_name<codec::CrcFoldKernel>);

struct KeyPair {
  std::string first;
  std::string second;
};

// The lengths of both key sets, and periods shorter than, equal to and longer than a vector.
const KeyPair KEY_PAIRS[] = {
    {"\x11\x22\x33\x44\x55\x66\x77\x88", "\x91\xa2\xb3\xc4\xd5\xe6\xf7"},
    {"\xa1\xb2\xc3\xd4\xe5\xf6\x07", "\x7f\x6e\x5d\x4c\x3b\x2a"},
    {"\x5a", "\xc3"},
    {"\x01\x02", "\x10\x20\x30\x40"},
    {"\x8a\x9b\xac\xbd", "\x13\x24\x35\x46\x57\x68\x79\x8a"},
    {"ABCDEFGHIJKLM", "\xf0\xe1\xd2\xc3\xb4\xa5\x96\x87\x78\x69\x5a"},
};

class ScrambleKernel : public testing::TestWithParam<codec::ScrambleKernel> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << "this CPU cannot run " << GetParam().name;
  }

  static KeyStream stream(const KeyPair& k) {
    const std::vector<std::uint8_t> a(k.first.begin(), k.first.end());
    const std::vector<std::uint8_t> b(k.second.begin(), k.second.end());
    return make_key_stream(a, b);
  }

  // The kernel's bytes for `plain` placed at body position `pos`.
  std::string run(const KeyStream& keys, std::uint64_t pos, std::string_view plain,
                  std::size_t offset) const {
    Placed p = place(plain, offset);
    GetParam().fn(keys, pos, p.bytes);
    return str(p.bytes);
  }

  std::mt19937 gen{20250612};
};

TEST_P(ScrambleKernel, EveryShortLengthFromTheStart) {
  const std::string plain = test::random_bytes(600, 2);
  for (const KeyPair& k : KEY_PAIRS) {
    const KeyStream keys = stream(k);
    const std::string expected = model::scramble(plain, k.first, k.second);
    for (std::size_t n = 0; n <= plain.size(); ++n) {
      ASSERT_EQ(difference(run(keys, 0, plain.substr(0, n), gen() % 64), expected.substr(0, n)), "")
          << "length " << n << " period " << keys.period;
    }
  }
}

TEST_P(ScrambleKernel, AnyBodyPosition) {
  for (const KeyPair& k : KEY_PAIRS) {
    const KeyStream keys = stream(k);
    const std::size_t period = keys.period;
    for (int trial = 0; trial < 200; ++trial) {
      const std::size_t n = gen() % (trial % 4 ? 700 : 20000);
      // Near the start, and far in: beyond 32 bits the stream repeats with the period.
      const std::uint64_t pos = trial % 2 ? 1 + gen() % 3000 : (std::uint64_t{gen()} << 20) + 1;
      const std::size_t model_pos = trial % 2 ? pos : pos % period + period;
      const std::string body = test::random_bytes(model_pos + n, static_cast<std::uint32_t>(trial));
      const std::string expected = model::scramble(body, k.first, k.second).substr(model_pos);
      ASSERT_EQ(difference(run(keys, pos, std::string_view(body).substr(model_pos), gen() % 64),
                           expected),
                "")
          << "position " << pos << " length " << n << " period " << period;
    }
  }
}

TEST_P(ScrambleKernel, AnySplitIntoChunksUndoesItself) {
  const std::string plain = test::random_bytes(20000, 3);
  for (const KeyPair& k : KEY_PAIRS) {
    const KeyStream keys = stream(k);
    const std::string expected = model::scramble(plain, k.first, k.second);
    for (int trial = 0; trial < 10; ++trial) {
      std::string body;
      for (std::size_t at = 0; at < plain.size();) {
        const std::size_t n = std::min<std::size_t>(plain.size() - at, gen() % 3000);
        body += run(keys, at, std::string_view(plain).substr(at, n), gen() % 64);
        at += n;
      }
      ASSERT_EQ(difference(body, expected), "") << "trial " << trial << " period " << keys.period;
      ASSERT_EQ(difference(run(keys, 0, body, 0), plain), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Compiled, ScrambleKernel,
                         testing::ValuesIn(scramble_kernels().begin(), scramble_kernels().end()),
                         kernel_name<codec::ScrambleKernel>);

// The copying kernels give the in-place kernels' bytes (checked against the model above) and
// leave their input as it was, from any position, at any alignment of either buffer.
class ScrambleCopyKernel : public testing::TestWithParam<codec::ScrambleCopyKernel> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << "this CPU cannot run " << GetParam().name;
  }
  std::mt19937 gen{20261225};
};

TEST_P(ScrambleCopyKernel, GivesTheModelsBytesAndLeavesTheInput) {
  for (const KeyPair& k : KEY_PAIRS) {
    const std::vector<std::uint8_t> a(k.first.begin(), k.first.end());
    const std::vector<std::uint8_t> b(k.second.begin(), k.second.end());
    const KeyStream keys = make_key_stream(a, b);
    for (int trial = 0; trial < 400; ++trial) {
      const std::size_t n = trial < 300 ? trial : gen() % 20000;
      const std::uint64_t pos = trial % 3 == 0 ? 0 : 1 + gen() % 5000;
      const std::string body = test::random_bytes(pos + n, static_cast<std::uint32_t>(trial));
      const std::string expected = model::scramble(body, k.first, k.second).substr(pos);
      const std::string in_bytes = body.substr(pos);
      const Placed in = place(in_bytes, gen() % 64);
      Placed out = place(std::string(n, '\x55'), gen() % 64);
      GetParam().fn(keys, pos, in.bytes.data(), out.bytes);
      ASSERT_EQ(difference(str(out.bytes), expected), "")
          << "position " << pos << " length " << n << " period " << keys.period;
      ASSERT_EQ(str(in.bytes), in_bytes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Compiled, ScrambleCopyKernel,
                         testing::ValuesIn(scramble_copy_kernels().begin(),
                                           scramble_copy_kernels().end()),
                         kernel_name<codec::ScrambleCopyKernel>);

}  // namespace
}  // namespace upd::codec
