// updenc as a user meets it: real files in a scratch directory, each output channel on its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/harness.h"
#include "tests/keys.h"
#include "tests/messages.h"
#include "tests/model.h"
#include "tests/wrapper_checks.h"

namespace upd::test {
namespace {

TEST(Updenc, MissingFileShowsBothMessagesAndCreatesNothing) {
  ScratchDir dir;
  RunResult r = run_program("updenc", {"nosuch.upd"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Cannot open nosuch.upd file For CRC check.\n");
  EXPECT_EQ(r.console, INPUT_FAILED);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Updenc, DirectoryIsRefusedAsInput) {
  ScratchDir dir;
  mkdir((dir / "sub").c_str(), 0755);
  RunResult r = run_program("updenc", {"sub"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.console, INPUT_FAILED);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"sub"});
}

TEST(Updenc, UnreadableFileIsAnInputFailure) {
  ScratchDir dir;
  write_file(dir / "secret", "plain");
  chmod((dir / "secret").c_str(), 0200);
  chmod(dir.path().c_str(), 0777);
  RunResult r = run_program("updenc", {"secret"}, {.cwd = dir.path(), .uid = unprivileged_uid()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Cannot open secret file For CRC check.\n");
  EXPECT_EQ(r.console, INPUT_FAILED);
  EXPECT_EQ(file_mode(dir / "secret"), 0200u);
  chmod((dir / "secret").c_str(), 0600);  // the tests' own user may be the owner
  EXPECT_EQ(read_file(dir / "secret"), "plain");
}

TEST(Updenc, OutputFailureKeepsTheFile) { expect_output_failures_keep_file("updenc", {}); }

// --verbose says why the wrapped form could not be written, in the system's words.
TEST(Updenc, VerboseSaysWhyTheOutputFailed) {
  const struct {
    const char* name;
    RunOptions options;
    std::string reason;
  } cases[] = {
      {"file-size limit", {.file_size_limit = 100000}, "File too large"},
      {"read-only directory", {.uid = unprivileged_uid()}, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / "update.bin", random_bytes(200000, 46));
    chmod((dir / "update.bin").c_str(), 0644);
    chmod(dir.path().c_str(), 0555);  // only root may write here, not even its owner
    RunOptions options = c.options;
    options.cwd = dir.path();
    for (const char* program : {"updenc", "updencx"}) {
      std::vector<std::string> args{"--verbose", "update.bin"};
      if (std::string_view(program) == "updencx") args.insert(args.end(), {"1", "2"});
      const RunResult r = run_program(program, args, options);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.console, OUTPUT_FAILED);
      EXPECT_EQ(r.err, std::string(program) + ": update.bin: " + c.reason + "\n");
    }
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"update.bin"});
  }
}

TEST(Updenc, FileOver4GiBIsRefusedUnchanged) { expect_over_4gib_refused("updenc", {}); }

// Wraps a file of each mode, owned by the unprivileged user, and gives its status afterwards to
// `check`.
void wrap_a_file_of_each_mode(void (*check)(const struct stat& st, unsigned mode)) {
  for (unsigned mode : {0600u, 0640u, 0644u, 0755u, 0400u}) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    const std::string path = dir / "f";
    write_file(path, "content");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    give_to_unprivileged(path);
    expect_silent_success(run_program("updenc", {path}));
    EXPECT_EQ(read_file(path), wrapped("content"));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    check(st, mode);
  }
}

TEST(Updenc, KeepsPermissionBits) {
  wrap_a_file_of_each_mode(
      [](const struct stat& st, unsigned mode) { EXPECT_EQ(st.st_mode & 07777, mode); });
}

TEST(Updenc, KeepsOwner) {
  // Only root can give a file away: for another user the owner would be the test's own.
  if (!running_as_root()) GTEST_SKIP() << "keeping another user's ownership needs root";
  wrap_a_file_of_each_mode([](const struct stat& st, unsigned) {
    EXPECT_EQ(st.st_uid, unprivileged_uid());
    EXPECT_EQ(st.st_gid, unprivileged_gid());
  });
}

TEST(Updenc, UnprivilegedOwnerKeepsPrivateFilePrivate) {
  ScratchDir dir;
  give_to_unprivileged(dir.path());
  const std::string path = dir / "private";
  write_file(path, "secret");
  give_to_unprivileged(path);
  chmod(path.c_str(), 0600);
  expect_silent_success(
      run_program("updenc", {"private"}, {.cwd = dir.path(), .uid = unprivileged_uid()}));
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(read_file(path), wrapped("secret"));
}

TEST(Updenc, InterruptLeavesPlainOrFinishedWrap) {
  const std::string plain = random_bytes(64 << 20, 9);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    ScratchDir dir;
    write_file(dir / "big", plain);
    Child c = start_program("updenc", {"big"}, {.cwd = dir.path()});
    // Only once the temporary file exists is there something for the interrupt to clean up.
    ASSERT_TRUE(wait_for_entry(c, dir.path(), [](const std::string& e) { return e != "big"; }));
    kill(c.handles().pid, sig);
    RunResult r = finish(c);
    EXPECT_EQ(r.term_signal, sig);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"big"});
    EXPECT_TRUE(read_file(dir / "big") == plain);
  }
}

TEST(Updenc, MemoryStaysFlatForLargeFiles) {
  ScratchDir dir;
  const std::size_t size = 256 << 20;
  write_large_random_file(dir / "big", size, 13);
  RunResult r = run_program("updenc", {"big"}, {.cwd = dir.path()});
  expect_silent_success(r);
#ifndef UPD_SANITIZE
  EXPECT_LT(r.max_rss_kib, 8 * 1024);
#endif
  EXPECT_TRUE(read_file(dir / "big") == wrapped(large_random_content(size, 13)));
}

}  // namespace
}  // namespace upd::test
