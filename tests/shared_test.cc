// What the programs do alike, as one table over them: a file that cannot be opened, the file's
// permission bits and owner, an output that cannot be written, an interrupt, a file too large for
// the format, a large file in flat memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "tests/support/expect.h"
#include "tests/support/harness.h"
#include "tests/support/keys.h"
#include "tests/support/messages.h"
#include "tests/support/subjects.h"

namespace upd::test {
namespace {

using Names = std::vector<std::string>;

class EachProgram : public testing::TestWithParam<Program> {};

std::string program_name(const testing::TestParamInfo<Program>& info) { return info.param.name; }

// Given a file it cannot open, a wrapper says so on both channels; the receiver says nothing and
// deletes an unreadable update, but a directory is no update and stays. Nothing else changes,
// the receiver's "temp.xxx" from an earlier run included.
TEST_P(EachProgram, FileThatCannotBeOpened) {
  const Program& p = GetParam();
  enum class Kind { missing, unreadable, directory };
  const struct {
    const char* name;
    Kind kind;
  } cases[] = {
      {"missing", Kind::missing}, {"unreadable", Kind::unreadable}, {"directory", Kind::directory}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    give_to_unprivileged(dir.path());
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    give_to_unprivileged(work);
    write_file(work + "/" + TEMP_XXX, "earlier");
    const std::string path = dir / "update.bin";
    if (c.kind == Kind::unreadable) {
      write_file(path, before(p, "secret"));
      chmod(path.c_str(), 0200);
    } else if (c.kind == Kind::directory) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    const std::string name = "../update.bin";
    RunResult r = run_program(p.name, arguments(p, name), {.cwd = work, .uid = unprivileged_uid()});
    if (p.receiver) {
      expect_silent(r, 1);
      EXPECT_EQ(exists(path), c.kind == Kind::directory);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.term_signal, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.kind == Kind::directory ? "" : unopened_line(name));
      EXPECT_EQ(r.console, INPUT_FAILED);
      EXPECT_EQ(exists(path), c.kind != Kind::missing);
      if (c.kind == Kind::unreadable) {
        EXPECT_EQ(file_mode(path), 0200u);
        chmod(path.c_str(), 0600);  // the tests' own user may be the owner
        EXPECT_EQ(read_file(path), before(p, "secret"));
      }
    }
    EXPECT_EQ(entries_of(dir.path()).size(), exists(path) ? 2u : 1u);
    EXPECT_EQ(entries_of(work), Names{TEMP_XXX});
    EXPECT_EQ(read_file(work + "/" + TEMP_XXX), "earlier");
  }
}

// Runs `p` on a file of each mode, owned by the unprivileged user, and gives the file's status
// afterwards to `check`.
void run_on_a_file_of_each_mode(const Program& p,
                                void (*check)(const struct stat& st, unsigned mode)) {
  for (unsigned mode : {0600u, 0640u, 0644u, 0755u, 0400u}) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    const std::string path = dir / "f";
    write_file(path, before(p, "content"));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    give_to_unprivileged(path);
    expect_done(p, dir, "f", run_program(p.name, arguments(p, path), {.cwd = dir.path()}),
                "content");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    check(st, mode);
  }
}

TEST_P(EachProgram, KeepsPermissionBits) {
  run_on_a_file_of_each_mode(GetParam(), [](const struct stat& st, unsigned mode) {
    EXPECT_EQ(st.st_mode & 07777, mode);
  });
}

TEST_P(EachProgram, KeepsOwner) {
  // Only root can give a file away: for another user the owner would be the test's own.
  if (!running_as_root()) GTEST_SKIP() << "keeping another user's ownership needs root";
  run_on_a_file_of_each_mode(GetParam(), [](const struct stat& st, unsigned) {
    EXPECT_EQ(st.st_uid, unprivileged_uid());
    EXPECT_EQ(st.st_gid, unprivileged_gid());
  });
}

TEST_P(EachProgram, UnprivilegedOwnerKeepsPrivateFilePrivate) {
  const Program& p = GetParam();
  ScratchDir dir;
  give_to_unprivileged(dir.path());
  const std::string path = dir / "private";
  write_file(path, before(p, "secret"));
  give_to_unprivileged(path);
  chmod(path.c_str(), 0600);
  expect_done(
      p, dir, "private",
      run_program(p.name, arguments(p, "private"), {.cwd = dir.path(), .uid = unprivileged_uid()}),
      "secret");
  EXPECT_EQ(file_mode(path), 0600u);
}

// Each way the new content cannot be written keeps the file as it was: a wrapper's "ERROR: Failed
// incription output", the receiver's silent status 1 that leaves the update for another try.
TEST_P(EachProgram, OutputFailureKeepsTheFile) {
  const Program& p = GetParam();
  const std::string plain = random_bytes(200000, 5);
  const struct {
    const char* name;
    RunOptions options;
    bool closed_directory;  // the file's directory writable by root alone
  } cases[] = {
      {"file-size limit", {.file_size_limit = 100000}, false},
      {"file-size limit inside the wrappers' header", {.file_size_limit = 3}, false},
      {"read-only directory", {.uid = unprivileged_uid()}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / "update.bin", before(p, plain));
    chmod((dir / "update.bin").c_str(), 0644);
    // Closed only where the row asks: elsewhere an ordinary user's run would fail at creating its
    // temporary file and never meet the limit.
    if (c.closed_directory) chmod(dir.path().c_str(), 0555);
    RunOptions options = c.options;
    options.cwd = dir.path();
    RunResult r = run_program(p.name, arguments(p, "update.bin"), options);
    chmod(dir.path().c_str(), 0755);
    expect_kept(p, dir, "update.bin", r, plain);
  }
}

// An interrupt or a request to end, once the new content has begun, ends the run by that signal
// with the file as it was and nothing beside it.
TEST_P(EachProgram, InterruptLeavesTheFileAsItWas) {
  const Program& p = GetParam();
  const std::string start = before(p, random_bytes(64 << 20, 9));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    ScratchDir dir;
    write_file(dir / "big", start);
    Child c = start_program(p.name, arguments(p, "big"), {.cwd = dir.path()});
    // Only once the temporary file exists is there something for the interrupt to clean up.
    ASSERT_TRUE(wait_for_entry(c, dir.path(), [](const std::string& e) { return e != "big"; }));
    kill(c.handles().pid, sig);
    RunResult r = finish(c);
    EXPECT_EQ(r.term_signal, sig);
    EXPECT_EQ(dir.entries(), Names{"big"});
    EXPECT_TRUE(read_file(dir / "big") == start);
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, EachProgram, testing::ValuesIn(programs()), program_name);

class EachWrapper : public testing::TestWithParam<Program> {};

std::vector<Program> wrappers() {
  std::vector<Program> all;
  std::copy_if(programs().begin(), programs().end(), std::back_inserter(all),
               [](const Program& p) { return !p.receiver; });
  return all;
}

// A sparse file of 2^32 bytes is refused with "ERROR: File too large" and left as it was.
TEST_P(EachWrapper, FileOver4GiBIsRefusedUnchanged) {
  const Program& p = GetParam();
  ScratchDir dir;
  const std::string path = dir / "huge";
  write_file(path, "x");
  ASSERT_EQ(truncate(path.c_str(), 0x100000000LL), 0);  // sparse: costs no disk
  RunResult r = run_program(p.name, arguments(p, "huge"), {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.console, TOO_LARGE);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0x100000000LL);
  EXPECT_EQ(dir.entries(), Names{"huge"});
}

INSTANTIATE_TEST_SUITE_P(Programs, EachWrapper, testing::ValuesIn(wrappers()), program_name);

// A large file through each program, updinfo's two ways of reading included: the content streams
// through fixed buffers, so the peak memory stays a few MiB whatever the size, and what the run
// leaves or prints is the model's.
using LargeFileCheck = void (*)(const RunResult& r, const std::string& path,
                                const std::string& plain);

void wrapped_in_basic_form(const RunResult& r, const std::string& path, const std::string& plain) {
  expect_silent_success(r);
  EXPECT_TRUE(read_file(path) == wrapped(plain));
}

void wrapped_with_1_and_2(const RunResult& r, const std::string& path, const std::string& plain) {
  expect_silent_success(r);
  EXPECT_TRUE(read_file(path) == wrapped(plain, 1, 2));
}

void installed(const RunResult& r, const std::string& path, const std::string& plain) {
  expect_installed(r);
  EXPECT_TRUE(read_file(path) == plain);
}

void reported(const RunResult& r, const std::string& path, const std::string& plain) {
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::string length = "\"body_length\":" + std::to_string(plain.size()) + ",";
  EXPECT_NE(r.out.find(length), std::string::npos) << r.out;
  EXPECT_TRUE(read_file(path) == wrapped(plain));
}

void restored_to_stdout(const RunResult& r, const std::string& path, const std::string& plain) {
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.size(), plain.size());
  EXPECT_TRUE(r.out == plain);
  EXPECT_TRUE(read_file(path) == wrapped(plain));
}

struct LargeFileRun {
  const char* name;  // in the test's name
  const char* program;
  std::vector<std::string> options;  // before the file name
  std::vector<std::string> numbers;  // behind it
  std::size_t size;
  std::uint32_t seed;
  bool wrapped_first;    // by updenc, for the programs that read the wrapped form
  LargeFileCheck check;  // the run's channels and the file afterwards
};

void PrintTo(const LargeFileRun& run, std::ostream* os) { *os << run.name; }

const LargeFileRun LARGE_FILE_RUNS[] = {
    {"updenc", "updenc", {}, {}, 256u << 20, 13, false, wrapped_in_basic_form},
    // Ends in a partial chunk.
    {"updencx", "updencx", {}, {"1", "2"}, (256u << 20) + 12345, 21, false, wrapped_with_1_and_2},
    {"updrecv", "updrecv", {}, {}, 128u << 20, 17, true, installed},
    {"updinfo_json", "updinfo", {"--json"}, {}, 64u << 20, 15, true, reported},
    {"updinfo_stdout", "updinfo", {"-c"}, {}, 64u << 20, 15, true, restored_to_stdout},
};

class LargeFile : public testing::TestWithParam<LargeFileRun> {};

TEST_P(LargeFile, InFlatMemoryAsTheModelSays) {
  const LargeFileRun& run = GetParam();
  ScratchDir dir;
  write_large_random_file(dir / "big", run.size, run.seed);
  if (run.wrapped_first) {
    ASSERT_EQ(run_program("updenc", {"big"}, {.cwd = dir.path()}).exit_code, 0);
  }
  std::vector<std::string> args = run.options;
  args.push_back("big");
  args.insert(args.end(), run.numbers.begin(), run.numbers.end());
  const RunResult r = run_program(run.program, args, {.cwd = dir.path()});
#ifndef UPD_SANITIZE
  EXPECT_LT(r.max_rss_kib, 8 * 1024);
#endif
  // Made only now: a child forked from a test process holding it would start that large.
  run.check(r, dir / "big", large_random_content(run.size, run.seed));
}

INSTANTIATE_TEST_SUITE_P(Programs, LargeFile, testing::ValuesIn(LARGE_FILE_RUNS),
                         [](const testing::TestParamInfo<LargeFileRun>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace upd::test
