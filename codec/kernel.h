// A kernel variant as the run-time choice, the tests and the benchmarks see it.
#pragma once

#include <span>

namespace upd::codec {

template <typename Fn>
struct Kernel {
  const char* name;
  Fn* fn;
  bool (*available)();  // whether this CPU can run fn
};

inline bool on_any_cpu() { return true; }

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
