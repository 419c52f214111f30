// What the tests expect of a run's channels, spelled once for every suite and system.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/messages.h"
#include "tests/support/run.h"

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

// Ended as a writer to a pipe whose reader has gone: of SIGPIPE on POSIX; on Windows, which has
// no such signal, with the status a POSIX shell would show for it.
inline void expect_broken_pipe_end(const RunResult& r) {
#ifdef _WIN32
  EXPECT_EQ(r.exit_code, 141);
  EXPECT_EQ(r.term_signal, 0);
#else
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.term_signal, 13);  // SIGPIPE
#endif
}

// The receiver installed the update: its message on stdout alone, status 0.
inline void expect_installed(const RunResult& r) {
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.out, RECEIVED);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.console, "");
}

// "--help" prints `usage_line` first on stdout, in whole lines of at most 80 columns and as bytes
// (no "\r\n" on any system), and "--version" the program name; both exit 0.
inline void expect_help_and_version(const std::string& program, const std::string& usage_line) {
  RunResult help = run_program(program, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind(usage_line, 0), 0u);
  EXPECT_TRUE(help.out.ends_with("\n"));
  EXPECT_EQ(help.out.find("\r\n"), std::string::npos);
  for (std::size_t start = 0, end; (end = help.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    EXPECT_LE(end - start, 80u) << "too wide for a terminal: "
                                << help.out.substr(start, end - start);
  }
  EXPECT_EQ(help.err, "");
  RunResult version = run_program(program, {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind(program + " ", 0), 0u);
  EXPECT_EQ(version.err, "");
}

}  // namespace upd::test
