// The SIMD kernel lists of a build without SIMD kernels.
#include "codec/simd.h"

namespace upd::codec {

std::span<const CrcKernel> simd_crc_kernels() { return {}; }
std::span<const CrcFoldKernel> simd_crc_fold_kernels() { return {}; }
std::span<const ScrambleKernel> simd_scramble_kernels() { return {}; }

}  // namespace upd::codec
