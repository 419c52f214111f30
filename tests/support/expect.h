// What the tests expect of a run's channels, spelled once for every suite and system.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

// The option lines of a --help text ("  -t, --test  TEXT") start their texts in one column, as do
// their texts' further lines; an option too long for it is followed by two spaces.
inline void expect_options_aligned(const std::string& help) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = help.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(help.substr(start, end - start));
  }
  // Where each option ends, and where its text starts.
  std::vector<std::pair<std::size_t, std::size_t>> texts;
  std::size_t column = std::string::npos;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const std::size_t option = l.find_first_not_of(' ');
    if ((option != 2 && option != 6) || l[option] != '-') continue;
    const std::size_t gap = l.find("  ", option), text = l.find_first_not_of(' ', gap);
    ASSERT_NE(text, std::string::npos) << l;
    texts.emplace_back(gap, text);
    column = std::min(column, text);
    // Further lines of the same text.
    for (std::size_t indent;
         i + 1 < lines.size() &&
         (indent = lines[i + 1].find_first_not_of(' ')) != std::string::npos && indent > 6;
         ++i) {
      texts.emplace_back(0, indent);
    }
  }
  ASSERT_FALSE(texts.empty()) << help;
  for (const auto& [gap, text] : texts) {
    EXPECT_EQ(text, gap + 2 > column ? gap + 2 : column) << help;
  }
}

// "--help" prints `usage_line` first on stdout, in whole lines of at most 80 columns and as bytes
// (no "\r\n" on any system), its options aligned, and "--version" the program name; both exit 0.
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
  expect_options_aligned(help.out);
  EXPECT_EQ(help.err, "");
  RunResult version = run_program(program, {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind(program + " ", 0), 0u);
  EXPECT_EQ(version.err, "");
}

}  // namespace upd::test
