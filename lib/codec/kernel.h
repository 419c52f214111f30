// A kernel variant as the run-time choice, the tests and the benchmarks see it.
#pragma once

#include <atomic>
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

// The kernel chosen on the first call and kept in `chosen`. A plain atomic rather than a guarded
// static, which would need the C++ runtime: threads racing on the first call store the same one.
template <typename Fn>
Fn* chosen_kernel(std::atomic<Fn*>& chosen, std::span<const Kernel<Fn>> kernels) {
  Fn* fn = chosen.load(std::memory_order_relaxed);
  if (fn == nullptr) {
    fn = first_available(kernels);
    chosen.store(fn, std::memory_order_relaxed);
  }
  return fn;
}

}  // namespace upd::codec
