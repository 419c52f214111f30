// Kernels for instruction sets beyond the x86-64 baseline, and the CPU checks that guard them.
// They are compiled only into x86-64 builds with SIMD kernels (not with UPD_SIMD=OFF); code
// outside the codec reaches them through crc_kernels(), crc_fold_kernels() and scramble_kernels(),
// which simd_x86.cc or simd_none.cc defines.
#pragma once

#include <cstdint>
#include <span>

#include "codec/crc.h"
#include "codec/scramble.h"

namespace upd::codec {

bool cpu_has_pclmul();   // PCLMULQDQ and SSE4.1
bool cpu_has_avx2();     // AVX2, and the OS saves the YMM registers
bool cpu_has_vpclmul();  // VPCLMULQDQ on top of both of the above

// Folding kernels with 128-bit and 256-bit lanes; same contract as crc_update. Call only when
// cpu_has_pclmul() or cpu_has_vpclmul() respectively is true.
std::uint16_t crc_update_pclmul(std::uint16_t r, std::span<const std::uint8_t> data);
std::uint16_t crc_update_vpclmul(std::uint16_t r, std::span<const std::uint8_t> data);

// XOR folding over P^256 for long inputs, the folding kernel for the rest; same contract as
// crc_update. Call only when cpu_has_avx2() and cpu_has_pclmul() are true.
std::uint16_t crc_update_avx2(std::uint16_t r, std::span<const std::uint8_t> data);

// The fold of CrcStream with AVX2. Call only when cpu_has_avx2() is true.
void crc_fold_avx2(std::uint8_t* window, const std::uint8_t* data, std::size_t groups);

// Same contract as scramble_body. Call only when cpu_has_avx2() is true.
void scramble_body_avx2(const KeyStream& keys, std::uint64_t pos, std::span<std::uint8_t> chunk);
// Same contract as scramble_body_copy. Call only when cpu_has_avx2() is true.
void scramble_copy_avx2(const KeyStream& keys, std::uint64_t pos, const std::uint8_t* in,
                        std::span<std::uint8_t> out);

}  // namespace upd::codec
