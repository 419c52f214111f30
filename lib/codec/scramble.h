// The key stream that scrambles a wrapped body: two repeating XOR keys, body byte 0 untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

#include "codec/kernel.h"

namespace upd::codec {

using Key = std::span<const std::uint8_t>;

// The byte of `key` for position p: key[p mod |key|]. `key` must not be empty.
std::uint8_t key_byte(Key key, std::uint64_t p);

// One pass of `key` over positions 1..n of `buffer`, which must hold n + 1 bytes: position 0 is
// left alone and position n, just behind the region, is changed. The pass undoes itself.
void scramble_pass(std::uint8_t* buffer, std::size_t n, Key key);

// How many bytes of key stream the word-wise kernels read at once, from any phase.
inline constexpr std::size_t KEY_WINDOW = 128;

// Both keys combined into one stream: window[i] = first[i mod |first|] ^ second[i mod |second|],
// which repeats every `period` bytes (the lcm of the two lengths); the window holds one period
// and KEY_WINDOW bytes more, so a kernel can read a whole step from any phase.
struct KeyStream {
  std::size_t period = 0;
  std::pmr::vector<std::uint8_t> window;
};

// Builds the combined stream of two non-empty keys.
KeyStream make_key_stream(Key first, Key second);

// The same, with the window's storage taken from `memory`, for a caller that allocates nothing
// (a buffer of its own behind a std::pmr::monotonic_buffer_resource).
KeyStream make_key_stream(Key first, Key second, std::pmr::memory_resource* memory);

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

}  // namespace upd::codec
