// A kernel variant as the run-time choice, the tests and the benchmarks see it.
#pragma once

#include <initializer_list>
#include <span>
#include <vector>

namespace upd::codec {

template <typename Fn>
struct Kernel {
  const char* name;
  Fn* fn;
  bool (*available)();  // whether this CPU can run fn
};

inline bool on_any_cpu() { return true; }

// The SIMD kernels of the build followed by the portable ones: every kernel, fastest first.
template <typename Fn>
std::vector<Kernel<Fn>> join_kernels(std::span<const Kernel<Fn>> simd,
                                     std::initializer_list<Kernel<Fn>> portable) {
  std::vector<Kernel<Fn>> all(simd.begin(), simd.end());
  all.insert(all.end(), portable);
  return all;
}

// The first kernel of `kernels` (listed fastest first) that this CPU can run. The last one must
// run on any CPU.
template <typename Fn>
Fn* first_available(std::span<const Kernel<Fn>> kernels) {
  for (const Kernel<Fn>& k : kernels) {
    if (k.available()) return k.fn;
  }
  return kernels.back().fn;
}

}  // namespace upd::codec
