// Checks the wrappers must pass alike, sharing one wrapping flow (POSIX: file-size limits,
// permissions, sparse files).
#pragma once

#include <string>
#include <vector>

#include "tests/support/expect.h"
#include "tests/support/harness.h"

namespace upd::test {

// Runs `program` on a file under each way the wrapped form cannot be written (file-size limits,
// a directory only root may write); expects "ERROR: Failed incription output" and the file as
// it was. `args` follow the file name.
void expect_output_failures_keep_file(const std::string& program,
                                      const std::vector<std::string>& args);

// A sparse file of 2^32 bytes is refused with "ERROR: File too large" and left as it was.
void expect_over_4gib_refused(const std::string& program, const std::vector<std::string>& args);

}  // namespace upd::test
