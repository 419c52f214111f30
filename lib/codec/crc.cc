// The portable checksum kernels and the one entry point that picks among all of them.
#include "codec/crc.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace upd::codec {
namespace {

// SLICE[j][b] = b * x^(8 (j + 2)) mod P: what byte b contributes when j + 2 bytes follow it.
constexpr auto SLICE = [] {
  std::array<std::array<std::uint16_t, 256>, 16> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned r = b << 8;
    for (auto& table : t) {
      r = crc_table[r >> 8] ^ ((r << 8) & 0xFFFF);
      table[b] = static_cast<std::uint16_t>(r);
    }
  }
  return t;
}();

// A block of the fold window as four words: the fold only XORs whole blocks, so the bytes'
// order within the words does not matter.
struct Block {
  std::uint64_t q[4];
};

// Appends the t-th block of a group; before it a_k lives in w[(k - t) mod 16], so the shift by
// one block is a renaming and the old top register receives the new a_0. The block pushed out on
// top comes back as z^12 + z^5 + 1 (Q = z^16 + z^12 + z^5 + 1, z = x^256).
template <int t>
inline void append_block(Block (&w)[16], const std::uint8_t* data) {
  constexpr auto at = [](int k) { return (k - t + 16) % 16; };
  Block in;
  std::memcpy(&in, data, sizeof in);
  const Block top = w[at(15)];
  for (int i = 0; i < 4; ++i) {
    w[at(11)].q[i] ^= top.q[i];
    w[at(4)].q[i] ^= top.q[i];
    w[at(15)].q[i] = top.q[i] ^ in.q[i];
  }
}

template <int... t>
inline void append_group(Block (&w)[16], const std::uint8_t* p, std::integer_sequence<int, t...>) {
  (append_block<t>(w, p + CRC_FOLD_BLOCK * t), ...);
}

}  // namespace

void crc_fold_word(std::uint8_t* window, const std::uint8_t* data, std::size_t groups) {
  // The window holds a_15 first, as the message's bytes come.
  Block w[16];
  for (int k = 0; k < 16; ++k) std::memcpy(&w[k], window + CRC_FOLD_BLOCK * (15 - k), sizeof w[k]);
  for (; groups != 0; --groups, data += CRC_FOLD_GROUP) {
    append_group(w, data, std::make_integer_sequence<int, 16>());
  }
  for (int k = 0; k < 16; ++k) std::memcpy(window + CRC_FOLD_BLOCK * (15 - k), &w[k], sizeof w[k]);
}

std::uint16_t crc_update_table(std::uint16_t r, std::span<const std::uint8_t> data) {
  for (std::uint8_t c : data) {
    r = static_cast<std::uint16_t>(crc_table[r >> 8] ^ (r << 8) ^ c);
  }
  return r;
}

std::uint16_t crc_update_slice16(std::uint16_t r, std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 16; n -= 16, p += 16) {
    // r * x^128 + block: the register's two bytes are followed by 17 and 16 bytes of shifting,
    // the block's last two bytes need no reduction.
    const unsigned s = SLICE[15][r >> 8] ^ SLICE[14][r & 0xFF] ^ SLICE[13][p[0]] ^ SLICE[12][p[1]] ^
                       SLICE[11][p[2]] ^ SLICE[10][p[3]] ^ SLICE[9][p[4]] ^ SLICE[8][p[5]] ^
                       SLICE[7][p[6]] ^ SLICE[6][p[7]] ^ SLICE[5][p[8]] ^ SLICE[4][p[9]] ^
                       SLICE[3][p[10]] ^ SLICE[2][p[11]] ^ SLICE[1][p[12]] ^ SLICE[0][p[13]] ^
                       (unsigned{p[14]} << 8) ^ p[15];
    r = static_cast<std::uint16_t>(s);
  }
  return crc_update_table(r, {p, n});
}

std::uint16_t crc_update(std::uint16_t r, std::span<const std::uint8_t> data) {
  static std::atomic<CrcFn*> best{nullptr};
  return chosen_kernel(best, crc_kernels())(r, data);
}

CrcStream::CrcStream() {
  static std::atomic<CrcFoldFn*> best{nullptr};
  fold_ = chosen_kernel(best, crc_fold_kernels());
}

void CrcStream::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;  // an empty span may have no address at all
  if (waiting_ != 0) {
    const std::size_t take = std::min(CRC_FOLD_GROUP - waiting_, data.size());
    std::memcpy(wait_.data() + waiting_, data.data(), take);
    waiting_ += take;
    data = data.subspan(take);
    if (waiting_ < CRC_FOLD_GROUP) return;
    fold(wait_.data(), 1);
    waiting_ = 0;
  }
  const std::size_t groups = data.size() / CRC_FOLD_GROUP;
  if (groups != 0) fold(data.data(), groups);
  const std::span<const std::uint8_t> rest = data.subspan(groups * CRC_FOLD_GROUP);
  if (!rest.empty()) std::memcpy(wait_.data(), rest.data(), rest.size());
  waiting_ = rest.size();
}

void CrcStream::fold(const std::uint8_t* groups, std::size_t count) {
  if (!folded_) window_.fill(0);
  folded_ = true;
  fold_(window_.data(), groups, count);
}

std::uint16_t CrcStream::value() const {
  // The window as a message, followed by the bytes still waiting, is congruent to the whole.
  const std::uint16_t r = folded_ ? crc_update(0, window_) : 0;
  return crc_update(r, std::span(wait_).first(waiting_));
}

void CrcStream::reset() {
  folded_ = false;
  waiting_ = 0;
}

}  // namespace upd::codec
