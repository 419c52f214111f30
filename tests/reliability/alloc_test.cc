// Every heap allocation of a clean run failed in turn, alone and with every later one: each run
// ends with the row of its program's table for a local failure, never with an abort, and leaves
// nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "tests/reliability/sweep.h"
#include "tests/support/subjects.h"

namespace upd::test {
namespace {

const std::string NAME = "update.bin";

struct AllocRun {
  RunResult result;
  std::vector<long> fired;  // which allocations failed
  long calls = -1;          // allocations counted while main() ran; -1 when it never returned
};

// "0" counts only, "N" fails the Nth allocation, "N+" that and every later one.
AllocRun run_with_allocation_plan(const std::string& program, const std::vector<std::string>& args,
                                  RunOptions options, const std::string& plan) {
  ScratchDir report_dir;
  const std::string report = report_dir / "report";
  options.env.push_back({"LD_PRELOAD", UPD_ALLOC_PRELOAD});
  options.env.push_back({"UPD_ALLOC_PLAN", plan});
  options.env.push_back({"UPD_ALLOC_REPORT", report});
  AllocRun run;
  run.result = run_program(program, args, options);
  std::ifstream in(report);
  std::string word;
  while (in >> word) {
    long n = 0;
    std::size_t size = 0;
    if (word == "fired" && in >> n >> size) {
      run.fired.push_back(n);
    } else if (word == "calls" && in >> n) {
      run.calls = n;
    } else {
      ADD_FAILURE() << "allocation preload: " << word;
      break;
    }
  }
  return run;
}

// A program on a fresh pair of directories: `cwd` to run in and `home` that holds the file.
struct Subject {
  Program program;
  std::vector<std::string> args;  // empty: the file, then the program's own arguments
  std::string plain;
  bool across_volumes = false;  // the receiver's `cwd` on another file system
  std::function<void(const ScratchDir& home)> prepare;
  // Checks a run in which an allocation failed (`failed`) or none did.
  std::function<void(const ScratchDir& cwd, const ScratchDir& home, const RunResult& r,
                     bool failed)>
      check;
};

struct Figures {
  long calls = 0;  // allocations of a clean run
  long runs = 0;   // runs in which the planned failure happened
  long done = 0;   // of those, runs that still ended in success
};

Figures sweep(const Subject& s) {
  Figures f;
  std::optional<std::string> volume;
  if (s.across_volumes) volume = other_volume();
  auto run = [&](const std::string& plan) {
    SCOPED_TRACE("allocation plan " + plan);
    ScratchDir home;
    const ScratchDir cwd = volume ? ScratchDir(*volume) : ScratchDir();
    s.prepare(home);
    const bool same = !s.across_volumes;
    const std::string file = same ? NAME : home / NAME;
    AllocRun a = run_with_allocation_plan(s.program.name,
                                          s.args.empty() ? arguments(s.program, file) : s.args,
                                          {.cwd = (same ? home : cwd).path()}, plan);
    s.check(same ? home : cwd, home, a.result, plan != "0");
    return a;
  };
  const AllocRun counting = run("0");
  f.calls = counting.calls;
  EXPECT_GT(f.calls, 0) << "no allocation counted: the preload is not in place";
  f.runs = sweep_failures(f.calls, true, [&](FailureStep step) {
    const std::string plan = std::to_string(step.n) + (step.onward ? "+" : "");
    const AllocRun a = run(plan);
    if (a.fired.empty() || a.fired.front() != step.n) {
      ADD_FAILURE() << "allocation " << plan << " did not fail";
      return false;
    }
    if (a.result.exit_code == 0) ++f.done;
    return true;
  });
  std::string label = s.program.name;
  for (const std::string& arg : s.args) label += " " + arg;
  std::cout << label << (s.across_volumes ? " across volumes" : "") << ": " << f.calls
            << " allocations, " << f.runs << " runs with a failed allocation, " << f.done
            << " of them still complete\n";
  return f;
}

// The status, messages and files a run may end with: complete, or kept for a local problem.
void check_done_or_kept(const Program& p, const ScratchDir& dir, const RunResult& r,
                        const std::string& plain, bool failed) {
  ASSERT_EQ(r.term_signal, 0) << "died of a signal";
  if (r.exit_code == 0 || !failed) {
    expect_done(p, dir, NAME, r, plain);
  } else {
    expect_kept(p, dir, NAME, r, plain);
  }
}

Subject plain_subject(const Program& p, const std::string& plain) {
  return {
      .program = p,
      .plain = plain,
      .prepare = [p, plain](const ScratchDir& home) { write_file(home / NAME, before(p, plain)); },
      .check = [p, plain](const ScratchDir&, const ScratchDir& home, const RunResult& r,
                          bool failed) { check_done_or_kept(p, home, r, plain, failed); },
  };
}

// Several chunks, so that every buffer of the streaming pass is allocated.
const std::string& content() {
  static const std::string c = random_bytes((5u << 20) / 2, 91);
  return c;
}

template <typename Param>
class AllocationTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
#ifdef UPD_SANITIZE
    GTEST_SKIP() << "AddressSanitizer brings its own allocator, which a preload cannot fail; the "
                    "release and nosimd builds run this sweep";
#endif
  }
};
using AllocationFailure = AllocationTest<Program>;

TEST_P(AllocationFailure, EveryAllocationOfACleanRun) {
  const Figures f = sweep(plain_subject(GetParam(), content()));
  RecordProperty("runs", static_cast<int>(f.runs));
}

// How a run under an address-space limit ended.
enum Outcome { not_started, kept, done };

// As a user meets it (ulimit -v): from the lowest limit at which the program starts at all, up in
// small steps until it has room. `attempt` runs and checks the program under a limit.
void limit_sweep(const std::string& label,
                 const std::function<Outcome(std::uint64_t limit)>& attempt) {
  int counts[3] = {};
  auto count = [&](std::uint64_t limit) {
    SCOPED_TRACE("address space limit " + std::to_string(limit));
    const Outcome o = attempt(limit);
    ++counts[o];
    return o;
  };
  constexpr std::uint64_t STEP = 64 << 10;
  std::uint64_t low = 1 << 20, high = 256 << 20;
  ASSERT_EQ(count(low), not_started);
  ASSERT_NE(count(high), not_started);
  while (high - low > STEP) {
    const std::uint64_t mid = (low + high) / 2;
    (count(mid) == not_started ? low : high) = mid;
  }
  // Once four limits in a row leave room, more would too.
  for (std::uint64_t limit = high, in_a_row = 0; in_a_row < 4 && limit < high + (64 << 20);
       limit += STEP) {
    in_a_row = count(limit) == done ? in_a_row + 1 : 0;
  }
  std::cout << label << " under an address-space limit from " << high
            << " bytes: " << counts[kept] + counts[done] << " runs started, " << counts[kept]
            << " ran out of memory, " << counts[done] << " complete\n";
  EXPECT_GT(counts[kept], 0) << "no limit was tight enough to make the program run out of memory";
}

// The loader could not map the program: nothing of it ran.
bool not_started_at_all(const RunResult& r) {
  return r.exit_code == 127 && r.out.empty() && r.console.empty();
}

// Every run is complete or ends with its row for running out of memory.
TEST_P(AllocationFailure, UnderAnAddressSpaceLimit) {
  const Program& p = GetParam();
  // A small file, and an update of a few chunks, as those that first showed the fault.
  const std::string plain = random_bytes(p.receiver ? 3000000 : 4096, 92);
  limit_sweep(p.name, [&](std::uint64_t limit) {
    ScratchDir dir;
    write_file(dir / NAME, before(p, plain));
    const RunResult r =
        run_program(p.name, arguments(p, NAME), {.cwd = dir.path(), .address_space_limit = limit});
    EXPECT_EQ(r.term_signal, 0) << "died of a signal";
    if (not_started_at_all(r)) {
      EXPECT_TRUE(read_file(dir / NAME) == before(p, plain));
      return not_started;
    }
    if (r.exit_code == 0) {
      expect_done(p, dir, NAME, r, plain);
      return done;
    }
    expect_kept(p, dir, NAME, r, plain);
    return kept;
  });
}

INSTANTIATE_TEST_SUITE_P(Programs, AllocationFailure, ::testing::ValuesIn(programs()),
                         [](const auto& info) { return info.param.name; });

const Program& receiver() {
  for (const Program& p : programs()) {
    if (p.receiver) return p;
  }
  throw std::logic_error("no receiver");
}

// A damaged update is discarded as ever, or kept when memory ran out before that was known.
TEST_F(AllocationFailure, ReceiverOnADamagedUpdate) {
  const Program& p = receiver();
  std::string wrapped = before(p, content());
  wrapped[6 + 1000] ^= 0x01;
  std::string restored = content();
  restored[1000] ^= 0x01;
  const Subject s{
      .program = p,
      .plain = content(),
      .prepare = [&](const ScratchDir& home) { write_file(home / NAME, wrapped); },
      .check =
          [&](const ScratchDir&, const ScratchDir& home, const RunResult& r, bool failed) {
            ASSERT_EQ(r.term_signal, 0) << "died of a signal";
            EXPECT_EQ(r.out + r.err + r.console, "");
            if (r.exit_code == 0 || !failed) {
              EXPECT_EQ(r.exit_code, 0);
              EXPECT_EQ(home.entries(), std::vector<std::string>{TEMP_XXX});
              EXPECT_TRUE(read_file(home / TEMP_XXX) == restored) << "not the restored content";
            } else {
              EXPECT_EQ(r.exit_code, 1);
              EXPECT_EQ(home.entries(), std::vector<std::string>{NAME});
              EXPECT_TRUE(read_file(home / NAME) == wrapped) << "the update is not as it was";
            }
          },
  };
  sweep(s);
}

// The install across volumes copies the content beside the file: its allocations too.
TEST_F(AllocationFailure, ReceiverAcrossVolumes) {
  if (!other_volume()) GTEST_SKIP() << "no writable /dev/shm on another file system";
  const Program& p = receiver();
  const std::string wrapped = before(p, content());
  const Subject s{
      .program = p,
      .plain = content(),
      .across_volumes = true,
      .prepare = [&](const ScratchDir& home) { write_file(home / NAME, wrapped); },
      .check =
          [&](const ScratchDir& cwd, const ScratchDir& home, const RunResult& r, bool failed) {
            ASSERT_EQ(r.term_signal, 0) << "died of a signal";
            EXPECT_EQ(r.err + r.console, "");
            EXPECT_EQ(home.entries(), std::vector<std::string>{NAME});
            EXPECT_EQ(cwd.entries(), std::vector<std::string>{});
            if (r.exit_code == 0 || !failed) {
              EXPECT_EQ(r.exit_code, 0);
              EXPECT_EQ(r.out, RECEIVED);
              EXPECT_TRUE(read_file(home / NAME) == content()) << "not the plain content";
            } else {
              EXPECT_EQ(r.exit_code, 1);
              EXPECT_EQ(r.out, "");
              EXPECT_TRUE(read_file(home / NAME) == wrapped) << "the update is not as it was";
            }
          },
  };
  const Figures f = sweep(s);
  EXPECT_GT(f.calls, 0);
}

// updinfo in each of its modes on a small wrapped file of each form. It changes no file, so a run
// either gives the complete report or ends as memory ran out: its message, status 2, and on stdout
// nothing but what a complete run starts with (whole lines that are each true of their file, never
// the totals; for -c, restored content).
struct InfoCase {
  std::string name;
  std::vector<std::string> options;
  std::size_t lines;  // of a complete report on the two files
  bool restores;      // -c: the content itself, not lines
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

const std::vector<InfoCase>& info_cases() {
  static const std::vector<InfoCase> all = {
      {"table", {}, 4, false},  // the heading, two files and the totals
      {"json", {"--json"}, 2, false},
      {"test", {"-t"}, 0, false},
      {"stdout", {"-c"}, 0, true},
  };
  return all;
}

const std::string INFO_OUT_OF_MEMORY = "updinfo: Cannot allocate memory\n";
const std::string& info_plain() {
  static const std::string p = random_bytes(4096, 93);
  return p;
}
const std::vector<std::pair<std::string, std::string>>& info_files() {
  static const std::vector<std::pair<std::string, std::string>> all = {
      {"basic.bin", after({"updenc"}, info_plain())},
      {"extended.bin", after({"updencx"}, info_plain())},
  };
  return all;
}

void write_info_files(const ScratchDir& dir) {
  for (const auto& [name, bytes] : info_files()) write_file(dir / name, bytes);
}

std::vector<std::string> info_arguments(const InfoCase& c) {
  std::vector<std::string> args = c.options;
  for (const auto& file : info_files()) args.push_back(file.first);
  return args;
}

// What a run with memory to spare prints, checked for its shape only: updinfo_test checks the
// reports themselves.
std::string complete_report(const InfoCase& c) {
  ScratchDir dir;
  write_info_files(dir);
  const RunResult r = run_program("updinfo", info_arguments(c), {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err + r.console, "");
  if (c.restores) {
    EXPECT_TRUE(r.out == info_plain() + info_plain()) << "not the restored content";
  } else {
    EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')), c.lines)
        << r.out;
  }
  return r.out;
}

void expect_info_files_as_they_were(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : info_files()) {
    names.push_back(name);
    EXPECT_TRUE(read_file(dir / name) == bytes) << name << " changed";
  }
  EXPECT_EQ(dir.entries(), names);
}

void check_info_run(const InfoCase& c, const std::string& complete, const ScratchDir& dir,
                    const RunResult& r, bool failed) {
  ASSERT_EQ(r.term_signal, 0) << "died of a signal";
  EXPECT_EQ(r.console, "");
  expect_info_files_as_they_were(dir);
  if (r.exit_code == 0 || !failed) {
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == complete) << "not the complete report: " << r.out;
    return;
  }
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, INFO_OUT_OF_MEMORY);
  EXPECT_TRUE(complete.starts_with(r.out)) << "not the start of the report: " << r.out;
  if (c.lines != 0) {
    EXPECT_LT(r.out.size(), complete.size()) << "the whole report, though memory ran out";
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << "a line cut short: " << r.out;
  }
}

using InfoAllocationFailure = AllocationTest<InfoCase>;

TEST_P(InfoAllocationFailure, EveryAllocationOfACleanRun) {
  const InfoCase& c = GetParam();
  const std::string complete = complete_report(c);
  const Subject s{
      .program = {"updinfo"},
      .args = info_arguments(c),
      .plain = info_plain(),
      .prepare = write_info_files,
      .check = [&](const ScratchDir&, const ScratchDir& home, const RunResult& r,
                   bool failed) { check_info_run(c, complete, home, r, failed); },
  };
  const Figures f = sweep(s);
  RecordProperty("runs", static_cast<int>(f.runs));
}

TEST_P(InfoAllocationFailure, UnderAnAddressSpaceLimit) {
  const InfoCase& c = GetParam();
  const std::string complete = complete_report(c);
  limit_sweep("updinfo " + c.name, [&](std::uint64_t limit) {
    ScratchDir dir;
    write_info_files(dir);
    const RunResult r = run_program("updinfo", info_arguments(c),
                                    {.cwd = dir.path(), .address_space_limit = limit});
    if (not_started_at_all(r)) {
      expect_info_files_as_they_were(dir);
      return not_started;
    }
    check_info_run(c, complete, dir, r, true);
    return r.exit_code == 0 ? done : kept;
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, InfoAllocationFailure, ::testing::ValuesIn(info_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace upd::test
