// x86-64 CPU feature checks, and the list of the SIMD kernels they guard.
#include <cpuid.h>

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

const Features& features() {
  static const Features f = detect();
  return f;
}

bool cpu_has_avx2_pclmul() { return features().avx2 && features().pclmul; }

}  // namespace

bool cpu_has_pclmul() { return features().pclmul; }
bool cpu_has_avx2() { return features().avx2; }
bool cpu_has_vpclmul() { return features().vpclmul; }

std::span<const CrcKernel> simd_crc_kernels() {
  static constexpr CrcKernel kernels[] = {
      {"avx2", crc_update_avx2, cpu_has_avx2_pclmul},
      {"vpclmul", crc_update_vpclmul, cpu_has_vpclmul},
      {"pclmul", crc_update_pclmul, cpu_has_pclmul},
  };
  return kernels;
}

std::span<const CrcFoldKernel> simd_crc_fold_kernels() {
  static constexpr CrcFoldKernel kernels[] = {{"avx2", crc_fold_avx2, cpu_has_avx2}};
  return kernels;
}

std::span<const ScrambleKernel> simd_scramble_kernels() {
  static constexpr ScrambleKernel kernels[] = {{"avx2", scramble_body_avx2, cpu_has_avx2}};
  return kernels;
}

}  // namespace upd::codec
