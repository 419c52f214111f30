// Checks the programs must pass alike.
#include "tests/wrapper_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/messages.h"

namespace upd::test {
namespace {

// Puts the file name ahead of the caller's arguments, so each program under test receives FILE
// first and its own parameters after it.
std::vector<std::string> with_file(const std::string& file, const std::vector<std::string>& args) {
  std::vector<std::string> all{file};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

struct OutputFailure {
  const char* name;
  RunOptions options;
  bool closed_directory;  // the file's directory writable by root alone
};

}  // namespace

void expect_output_failures_keep_file(const std::string& program,
                                      const std::vector<std::string>& args) {
  const std::string plain = random_bytes(200000, 5);
  // The content is 200000 bytes, so a limit of 100000 stops the output partway through, while a
  // limit of 3 stops it within its first few bytes.
  const OutputFailure cases[] = {
      {"file-size limit", {.file_size_limit = 100000}, false},
      {"file-size limit inside the header", {.file_size_limit = 3}, false},
      {"read-only directory", {.uid = unprivileged_uid()}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / "update.bin", plain);
    // Readable by other accounts whatever the umask, so the run under the unprivileged uid fails
    // at its output and not at opening its input.
    chmod((dir / "update.bin").c_str(), 0644);
    // Closed only where the row asks: elsewhere an ordinary user's run would fail at creating its
    // temporary file and never meet the limit.
    if (c.closed_directory) chmod(dir.path().c_str(), 0555);
    RunOptions options = c.options;
    options.cwd = dir.path();
    RunResult r = run_program(program, with_file("update.bin", args), options);
    // Write permission on the directory comes back before any check, since removing entries from
    // it needs that permission unless the test runs as root.
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(r.exit_code, 1);
    // Exceeding a file-size limit raises SIGXFSZ, which by default kills the process; the program
    // must survive it and report the failure itself.
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.console, OUTPUT_FAILED);
    EXPECT_TRUE(read_file(dir / "update.bin") == plain);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"update.bin"});
  }
}

void expect_over_4gib_refused(const std::string& program, const std::vector<std::string>& args) {
  ScratchDir dir;
  const std::string path = dir / "huge";
  write_file(path, "x");
  // 0x100000000 is 4294967296, one more than 32 bits can hold: a size cut to 32 bits would read as
  // 0.
  ASSERT_EQ(truncate(path.c_str(), 0x100000000LL), 0);  // sparse: costs no disk
  RunResult r = run_program(program, with_file("huge", args), {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.console, TOO_LARGE);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0x100000000LL);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"huge"});
}

}  // namespace upd::test
