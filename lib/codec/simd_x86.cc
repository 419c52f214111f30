// x86-64 CPU feature checks, and the lists of every kernel with the SIMD ones they guard.
#include <cpuid.h>

#include <atomic>

#include "codec/simd.h"

namespace upd::codec {
namespace {

struct Features {
  bool pclmul = false;
  bool avx2 = false;
  bool vpclmul = false;
};

// XCR0: which register states the OS saves on a context switch.
std::uint64_t xgetbv0() {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (std::uint64_t{hi} << 32) | lo;
}

Features detect() {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.pclmul = (c & bit_PCLMUL) && (c & bit_SSE4_1);
  // YMM registers are usable only when the OS has enabled saving the SSE and AVX state.
  const bool ymm = (c & bit_OSXSAVE) && (c & bit_AVX) && (xgetbv0() & 0x6) == 0x6;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
  f.avx2 = ymm && (b & bit_AVX2);
  f.vpclmul = f.pclmul && f.avx2 && (c & bit_VPCLMULQDQ);
  return f;
}

// Detected on the first call. A plain atomic rather than a guarded static, which would need the
// C++ runtime: threads racing on the first call store the same bits.
constexpr unsigned KNOWN = 1, PCLMUL = 2, AVX2 = 4, VPCLMUL = 8;
unsigned features() {
  static std::atomic<unsigned> bits{0};
  unsigned b = bits.load(std::memory_order_relaxed);
  if (b == 0) {
    const Features f = detect();
    b = KNOWN | (f.pclmul ? PCLMUL : 0) | (f.avx2 ? AVX2 : 0) | (f.vpclmul ? VPCLMUL : 0);
    bits.store(b, std::memory_order_relaxed);
  }
  return b;
}

bool cpu_has_avx2_pclmul() { return (features() & (AVX2 | PCLMUL)) == (AVX2 | PCLMUL); }

}  // namespace

bool cpu_has_pclmul() { return features() & PCLMUL; }
bool cpu_has_avx2() { return features() & AVX2; }
bool cpu_has_vpclmul() { return features() & VPCLMUL; }

std::span<const CrcKernel> crc_kernels() {
  static constexpr CrcKernel kernels[] = {
      {"avx2", crc_update_avx2, cpu_has_avx2_pclmul},
      {"vpclmul", crc_update_vpclmul, cpu_has_vpclmul},
      {"pclmul", crc_update_pclmul, cpu_has_pclmul},
      {"slice16", crc_update_slice16, on_any_cpu},
      {"table", crc_update_table, on_any_cpu},
  };
  return kernels;
}

std::span<const CrcFoldKernel> crc_fold_kernels() {
  static constexpr CrcFoldKernel kernels[] = {{"avx2", crc_fold_avx2, cpu_has_avx2},
                                              {"word", crc_fold_word, on_any_cpu}};
  return kernels;
}

std::span<const ScrambleKernel> scramble_kernels() {
  static constexpr ScrambleKernel kernels[] = {{"avx2", scramble_body_avx2, cpu_has_avx2},
                                               {"word", scramble_body_word, on_any_cpu},
                                               {"portable", scramble_body_portable, on_any_cpu}};
  return kernels;
}

std::span<const ScrambleCopyKernel> scramble_copy_kernels() {
  static constexpr ScrambleCopyKernel kernels[] = {{"avx2", scramble_copy_avx2, cpu_has_avx2},
                                                   {"word", scramble_copy_word, on_any_cpu}};
  return kernels;
}

}  // namespace upd::codec
