// The kernel lists of a build without SIMD kernels.
#include "codec/simd.h"

namespace upd::codec {

// Lists the kernels in static arrays, so the returned spans stay valid for the whole run; each
// entry passes on_any_cpu, so first_available takes the first.
std::span<const CrcKernel> crc_kernels() {
  static constexpr CrcKernel kernels[] = {{"slice16", crc_update_slice16, on_any_cpu},
                                          {"table", crc_update_table, on_any_cpu}};
  return kernels;
}

std::span<const CrcFoldKernel> crc_fold_kernels() {
  static constexpr CrcFoldKernel kernels[] = {{"word", crc_fold_word, on_any_cpu}};
  return kernels;
}

std::span<const ScrambleKernel> scramble_kernels() {
  // first_available stops at "word", so "portable" is reached only by callers that walk the list
  // themselves.
  static constexpr ScrambleKernel kernels[] = {{"word", scramble_body_word, on_any_cpu},
                                               {"portable", scramble_body_portable, on_any_cpu}};
  return kernels;
}

std::span<const ScrambleCopyKernel> scramble_copy_kernels() {
  static constexpr ScrambleCopyKernel kernels[] = {{"word", scramble_copy_word, on_any_cpu}};
  return kernels;
}

}  // namespace upd::codec
