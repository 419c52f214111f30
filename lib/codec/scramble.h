// The key stream that scrambles a wrapped body: two repeating XOR keys, body byte 0 untouched.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <type_traits>

#include "codec/kernel.h"

namespace upd::codec {

using Key = std::span<const std::uint8_t>;

// The byte of `key` for position p: key[p mod |key|]. `key` must not be empty.
constexpr std::uint8_t key_byte(Key key, std::uint64_t p) { return key[p % key.size()]; }

// One pass of `key` over positions 1..n of `buffer`, which must hold n + 1 bytes: position 0 is
// left alone and position n, just behind the region, is changed. The pass undoes itself.
constexpr void scramble_pass(std::uint8_t* buffer, std::size_t n, Key key) {
  for (std::size_t p = 1; p <= n; ++p) buffer[p] ^= key_byte(key, p);
}

// How many bytes of key stream the word-wise kernels read at once, from any phase.
inline constexpr std::size_t KEY_WINDOW = 128;

// The longest key a key stream is built from, and the longest period two such keys make
// (lcm(16, 15)).
inline constexpr std::size_t MAX_KEY_SIZE = 16;
inline constexpr std::size_t MAX_KEY_PERIOD = 240;

// Both keys combined into one stream: window[i] = first[i mod |first|] ^ second[i mod |second|],
// which repeats every `period` bytes (the lcm of the two lengths); the window holds one period
// and KEY_WINDOW bytes more, so a kernel can read a whole step from any phase. It lives inside
// the object, so that building one allocates nothing.
struct KeyStream {
  std::size_t period = 0;
  std::array<std::uint8_t, MAX_KEY_PERIOD + KEY_WINDOW> window{};
};

// Fills `window` with the stream of two keys, which a one-shot call with a caller's keys does
// each time: each key repeated by doubling copies, then one XOR pass.
void fill_key_stream(Key first, Key second, std::span<std::uint8_t> window);

// Builds the combined stream of two keys of 1 to MAX_KEY_SIZE bytes.
constexpr KeyStream make_key_stream(Key first, Key second) {
  KeyStream s;
  s.period = std::lcm(first.size(), second.size());
  const std::size_t n = s.period + KEY_WINDOW;
  if (!std::is_constant_evaluated()) {
    fill_key_stream(first, second, std::span(s.window).first(n));
    return s;
  }
  for (std::size_t i = 0; i < n; ++i) s.window[i] = key_byte(first, i) ^ key_byte(second, i);
  return s;
}

// The rule itself for a short chunk at body position `pos`, with no stream built: what a
// one-shot call with a caller's keys uses for a short body, where building costs more.
void scramble_with_keys(Key first, Key second, std::uint64_t pos, std::span<std::uint8_t> chunk);

// Scrambles (or unscrambles) `chunk`, which starts at absolute body position `pos`. Feeding a
// body through in chunks of any size gives the same bytes as the two passes over the whole body;
// body byte 0 stays as it is. Runs the fastest kernel this CPU has, chosen on the first call.
void scramble_body(const KeyStream& keys, std::uint64_t pos, std::span<std::uint8_t> chunk);

// Kernels with the contract of scramble_body that run on any CPU: a byte at a time, and
// 64-bit words.
void scramble_body_portable(const KeyStream& keys, std::uint64_t pos,
                            std::span<std::uint8_t> chunk);
void scramble_body_word(const KeyStream& keys, std::uint64_t pos, std::span<std::uint8_t> chunk);

using ScrambleFn = void(const KeyStream& keys, std::uint64_t pos, std::span<std::uint8_t> chunk);
using ScrambleKernel = Kernel<ScrambleFn>;

// Every scrambler kernel compiled into this build, fastest first, including those this CPU
// lacks.
std::span<const ScrambleKernel> scramble_kernels();

// Scrambles (or unscrambles) `in` into `out`, which has room for as many bytes and does not
// overlap it, with the contract of scramble_body otherwise: one pass over the bytes instead of a
// copy and a pass in place. Runs the fastest kernel this CPU has, chosen on the first call.
void scramble_body_copy(const KeyStream& keys, std::uint64_t pos, const std::uint8_t* in,
                        std::span<std::uint8_t> out);

// A copy, then scramble_body_word in place; any CPU.
void scramble_copy_word(const KeyStream& keys, std::uint64_t pos, const std::uint8_t* in,
                        std::span<std::uint8_t> out);

using ScrambleCopyFn = void(const KeyStream& keys, std::uint64_t pos, const std::uint8_t* in,
                            std::span<std::uint8_t> out);
using ScrambleCopyKernel = Kernel<ScrambleCopyFn>;

// Every copying scrambler kernel compiled into this build, fastest first.
std::span<const ScrambleCopyKernel> scramble_copy_kernels();

}  // namespace upd::codec
