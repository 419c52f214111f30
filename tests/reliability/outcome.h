// What a run of a wrapper may leave behind, checked the same way after every kind of failure.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/harness.h"

namespace upd::test {

inline const std::string INPUT_FAILED = "ERROR: Couldn't open file..";
inline const std::string OUTPUT_FAILED = "ERROR: Failed incription output";

// A wrapper's temporary file for `name`: ".NAME.XXXXXXXX.tmp".
inline bool is_wrapper_temp(const std::string& entry, const std::string& name) {
  const std::string prefix = "." + name + ".";
  return entry.size() == prefix.size() + 12 && entry.compare(0, prefix.size(), prefix) == 0 &&
         entry.compare(entry.size() - 4, 4, ".tmp") == 0;
}

// The names in `dir` other than `name` that are not a wrapper's temporary file for it.
inline std::vector<std::string> strangers(const ScratchDir& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& e : dir.entries()) {
    if (e != name && !is_wrapper_temp(e, name)) out.push_back(e);
  }
  return out;
}

// The wrapper succeeded: exit 0, nothing printed, the exact wrapped form, nothing else left.
inline void expect_wrapped(const ScratchDir& dir, const std::string& name, const RunResult& r,
                           const std::string& wrapped) {
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err + r.console, "");
  EXPECT_TRUE(read_file(dir / name) == wrapped) << name << " is not the exact wrapped form";
  EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
}

// The wrapped form could not be written: status 1, the output message on the console, the
// original as it was and no temporary file.
inline void expect_output_failure(const ScratchDir& dir, const std::string& name,
                                  const RunResult& r, const std::string& original) {
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.console, OUTPUT_FAILED);
  EXPECT_TRUE(read_file(dir / name) == original) << name << " lost its original content";
  EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
}

}  // namespace upd::test
