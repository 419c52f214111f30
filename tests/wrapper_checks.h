// Checks the programs must pass alike: the wrappers share one wrapping flow, all share the
// command-line conventions.
#pragma once

#include <string>
#include <vector>

#include "tests/expect.h"
#include "tests/harness.h"

namespace upd::test {

// Runs `program` on a file under each way the wrapped form cannot be written (file-size limits,
// a directory only root may write); expects "ERROR: Failed incription output" and the file as
// it was. `args` follow the file name.
void expect_output_failures_keep_file(const std::string& program,
                                      const std::vector<std::string>& args);

// A sparse file of 2^32 bytes is refused with "ERROR: File too large" and left as it was.
void expect_over_4gib_refused(const std::string& program, const std::vector<std::string>& args);

// "--help" prints `usage_line` first on stdout, in whole lines of at most 80 columns, and
// "--version" the program name; both exit 0.
void expect_help_and_version(const std::string& program, const std::string& usage_line);

}  // namespace upd::test
