// The file-system calls of a clean run of each program, recorded and replayed into every state a
// power cut after any call could leave (tests/reliability/crash_model.h): the file's name holds
// its whole old or its whole new content in each, and the new one once the run has ended.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "tests/reliability/crash_model.h"
#include "tests/support/subjects.h"

namespace upd::test {
namespace {

using namespace crash;

// Snapshots the directories into a model, runs a program under a tracing preload, replays the
// trace into that model and hands it to explore() with the contents and leftovers to accept. The
// snapshot has to come before the run, and the replay before explore(). check_scenario() does this
// for the real programs, and the parameterized test calls it for several file sizes and adds up
// the states. A separate test sends handwritten traces through the same replay and exploration, so
// that a checker blind to a bad order of calls fails as well.
const std::string NAME = "update.bin";

std::string canonical(const std::string& path) { return std::filesystem::canonical(path); }

enum class Where { same_directory, other_directory, other_volume };

struct Scenario {
  std::string program;
  Where where;
};

std::string describe(Where w) {
  switch (w) {
    case Where::same_directory:
      return "in the file's directory";
    case Where::other_directory:
      return "from another directory";
    case Where::other_volume:
      return "from another volume";
  }
  return "";
}

// GoogleTest finds this by argument-dependent lookup and prints the parameter with it, so it has
// to stay in the namespace of Scenario.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.program << " " << describe(s.where); }

const Program& program(const std::string& name) {
  for (const Program& p : programs()) {
    if (p.name == name) return p;
  }
  throw std::invalid_argument(name);
}

// Records a clean run of `s` on a file of `size` bytes, checks that the trace replays to what the
// run left, then explores every crash state.
Figures check_scenario(const Scenario& s, std::size_t size) {
  const Program& p = program(s.program);
  // The seed follows the size: 5000 bytes use seed 5101.
  const std::string plain = random_bytes(size, 101 + static_cast<std::uint32_t>(size));
  std::optional<std::string> volume;
  if (s.where == Where::other_volume) volume = other_volume();
  ScratchDir home_dir;
  const ScratchDir cwd_dir = volume ? ScratchDir(*volume) : ScratchDir();
  const bool same = s.where == Where::same_directory;
  // Symbolic links are resolved before any path is built, because paths are compared as strings
  // further down: the keys of `real` with the model's, and parent_of(path) with `home`.
  const std::string home = canonical(home_dir.path());
  const std::string cwd = same ? home : canonical(cwd_dir.path());
  const std::string file = home + "/" + NAME;
  write_file(file, before(p, plain));
  chmod(file.c_str(), 0640);  // not the temporary files' 0600: a lost chmod shows
  std::vector<std::string> dirs{home};
  if (!same) dirs.push_back(cwd);
  std::map<std::string, int> by_id;
  // The state before the run, from which the replay starts. `by_id` goes on to replay_trace(), so
  // that files already present are known there by their identity.
  Model m = snapshot(dirs, &by_id);

  // The trace gets a directory outside `dirs`; inside one of them it would turn up in `real` as a
  // file the run left.
  ScratchDir trace_dir;
  const std::string trace = trace_dir / "trace";
  const RunOptions options{.cwd = cwd,
                           .env = {{"LD_PRELOAD", UPD_TRACE_PRELOADS}, {"UPD_TRACE", trace}}};
  const RunResult r = run_program(p.name, arguments(p, same ? NAME : file), options);
  EXPECT_EQ(r.exit_code, 0) << r.err << r.console;
  // Comparing inside EXPECT_TRUE keeps megabytes of random bytes out of the failure message.
  EXPECT_TRUE(read_file(file) == after(p, plain)) << "the clean run gave other content";
  replay_trace(trace, m, by_id);
  EXPECT_GT(m.file_syncs, 0) << "no fsync of a file recorded: is the preload in place?";
  EXPECT_GT(m.renames, 0);

  // The trace must account for everything the run left.
  std::map<std::string, std::pair<std::string, std::uint32_t>> real;
  // Maps each path to its content and mode. The comparison fails on a missing file, an extra one,
  // or one whose mode alone differs.
  for (const std::string& dir : dirs) {
    for (const std::string& name : entries_of(dir)) {
      real[dir + "/" + name] = {read_file(dir + "/" + name), file_mode(dir + "/" + name)};
    }
  }
  EXPECT_TRUE(all_durable(m) == real) << "the recorded calls do not replay to what the run left";

  const Expectation x{
      .file = file,
      .old_content = before(p, plain),
      .new_content = after(p, plain),
      .may_remain =
          [&](const std::string& path) {
            // A wrapper's temporary file may remain only beside the target, and TEMP_XXX only in
            // the working directory of a receiver. The lambda holds references to locals, so it
            // must not outlive this call.
            const std::string dir = parent_of(path), name = base_of(path);
            return (dir == home && is_wrapper_temp(name, NAME)) ||
                   (p.receiver && dir == cwd && name == TEMP_XXX);
          },
  };
  Figures f = explore(m, x);
  for (const std::string& v : f.first_violations) ADD_FAILURE() << v;
  EXPECT_EQ(f.violations, 0);
  std::cout << p.name << " " << describe(s.where) << ", " << size << " bytes: " << f.calls
            << " calls, " << f.crash_points << " crash points, " << f.states << " states, "
            << f.violations << " violations\n";
  return f;
}

// The checker itself, on traces written by hand: a replacement in the right order passes, and
// each way of getting the order wrong is caught.
TEST(CrashStateChecker, CatchesEachMisorderedReplacement) {
  ScratchDir scratch;
  const std::string dir = canonical(scratch.path());
  const std::string file = dir + "/" + NAME, temp = dir + "/." + NAME + ".0123abcd.tmp";
  write_file(file, "old content");
  chmod(file.c_str(), 0640);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The file exists when snapshot() runs, so its open record needs its real device and inode. The
  // temporary file is never created on disk, and its 0:1 is made up.
  const std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string owner = std::to_string(geteuid()) + "\t" + std::to_string(getegid());
  const std::string open_file = "open\t3\t" + id + "\tf\t0\t640\t" + file;
  const std::string create = "open\t4\t0:1\tf\t1\t600\t" + temp;
  // Twelve bytes at offset 0, the length of "new content!", which is stored in the .data file
  // beside the trace. Changing that text means changing this count.
  const std::string write = "write\t4\t0\t12", sync = "fsync\t4",
                    rename = "rename\t" + temp + "\t" + file;
  const std::string chmod_temp = "chmod\t4\t640", chown_temp = "chown\t4\t" + owner;
  // Two records in one string, since the directory must be opened before descriptor 5 can be
  // synced.
  const std::string sync_dir = "open\t5\t0:2\td\t0\t755\t" + dir + "\nfsync\t5";
  const struct {
    const char* what;
    std::vector<std::string> calls;
    // Whether explore() must report a violation. Without the directory's fsync, for example, the
    // rename may still be lost after the run has ended; with the chmod after the file's only
    // fsync, the new mode may be lost.
    bool caught;
  } cases[] = {
      {"in order",
       {open_file, create, write, chown_temp, chmod_temp, sync, rename, sync_dir},
       false},
      {"no fsync of the file",
       {open_file, create, write, chown_temp, chmod_temp, rename, sync_dir},
       true},
      {"no fsync of the directory",
       {open_file, create, write, chown_temp, chmod_temp, sync, rename},
       true},
      {"rename before the flush",
       {open_file, create, write, chown_temp, chmod_temp, rename, sync, sync_dir},
       true},
      {"mode after the flush",
       {open_file, create, write, chown_temp, sync, chmod_temp, rename, sync_dir},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir trace_dir;
    const std::string trace = trace_dir / "trace";
    std::string text;
    for (const std::string& call : c.calls) text += call + "\n";
    write_file(trace, text);
    write_file(trace + ".data", "new content!");
    std::map<std::string, int> by_id;
    // Each case starts from a fresh snapshot, so nothing replayed for the case before it carries
    // over.
    Model m = snapshot({dir}, &by_id);
    replay_trace(trace, m, by_id);
    const Figures f =
        explore(m, {.file = file,
                    .old_content = "old content",
                    .new_content = "new content!",
                    .may_remain = [&](const std::string& path) { return path == temp; }});
    // Without this, an exploration that visited no state would pass the "in order" case with its
    // zero violations.
    EXPECT_GT(f.states, 0);
    EXPECT_EQ(f.violations > 0, c.caught)
        << f.violations << " violations in " << f.states << " states";
  }
}

// The array must keep the order of the enumerators in Where, whose values index it: other_volume
// is 2, which gives "updrecvOtherVolume".
std::string test_name(const ::testing::TestParamInfo<Scenario>& info) {
  static const char* const where[] = {"SameDirectory", "OtherDirectory", "OtherVolume"};
  return info.param.program + where[static_cast<int>(info.param.where)];
}

class CrashStates : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashStates, EveryStateAPowerCutCanLeaveKeepsTheFileWhole) {
  // This must come before check_scenario(), which without a second volume would fall back to a
  // default scratch directory and test other_directory under the wrong name.
  if (GetParam().where == Where::other_volume && !other_volume()) {
    GTEST_SKIP() << "no writable /dev/shm on another file system";
  }
  // Summed over 0, 5000, 2,621,440 and 4,718,599 bytes; the last is 1152 blocks of 4096 and seven
  // bytes more.
  long states = 0;
  // The largest is past the size from which the body bypasses the page cache, with a tail that
  // fills no block.
  for (std::size_t size : {std::size_t{0}, std::size_t{5000}, std::size_t{(5u << 20) / 2},
                           std::size_t{(9u << 20) / 2 + 7}}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    states += check_scenario(GetParam(), size).states;
  }
  RecordProperty("states", static_cast<int>(states));
}

INSTANTIATE_TEST_SUITE_P(Runs, CrashStates,
                         ::testing::Values(Scenario{"updenc", Where::same_directory},
                                           Scenario{"updencx", Where::same_directory},
                                           Scenario{"updrecv", Where::same_directory},
                                           Scenario{"updrecv", Where::other_directory},
                                           Scenario{"updrecv", Where::other_volume}),
                         test_name);

}  // namespace
}  // namespace upd::test
