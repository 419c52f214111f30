// The one order in which the fault and the allocation sweeps fail a clean run's calls: each call
// counted by the clean run alone, then (when asked) with every later call of its kind.
#pragma once

namespace upd::test {

struct FailureStep {
  long n = 0;           // which call fails, counted from 1
  bool onward = false;  // every later call of its kind fails too
};

// Calls `run(step)` for every call 1..`calls`, alone and, with `onward`, onward; `run` returns
// whether the planned failure happened. Returns the runs in which it did.
template <typename Run>
long sweep_failures(long calls, bool onward, Run&& run) {
  long happened = 0;
  for (long n = 1; n <= calls; ++n) {
    for (bool later : {false, true}) {
      if (later && !onward) continue;
      if (run(FailureStep{n, later})) ++happened;
    }
  }
  return happened;
}

}  // namespace upd::test
