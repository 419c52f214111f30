// A failed check is a finding: libFuzzer keeps the input that led to it.
#pragma once

namespace upd::fuzz {

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace upd::fuzz
