// What the tests expect of a run's channels, spelled once for every suite and system.
#pragma once

#include <gtest/gtest.h>

#include "tests/messages.h"
#include "tests/run.h"

namespace upd::test {

// Ended by itself with `status`, printing nothing on any channel.
inline void expect_silent(const RunResult& r, int status) {
  EXPECT_EQ(r.exit_code, status);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.console, "");
}

inline void expect_silent_success(const RunResult& r) { expect_silent(r, 0); }

// The receiver installed the update: its message on stdout alone, status 0.
inline void expect_installed(const RunResult& r) {
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.out, RECEIVED);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.console, "");
}

}  // namespace upd::test
