// Every file-system call of the programs failed in turn, once alone and once with every later call
// of its kind: after each run the file's name holds its whole old or whole new content, and the
// status and message say which.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>

#include "tests/model.h"
#include "tests/reliability/fault.h"
#include "tests/reliability/outcome.h"
#include "upd/build_keys.h"

namespace upd::test {
namespace {

using fault::FaultRun;
using fault::Fired;

const std::string NAME = "update.bin";

// A program run on a directory made afresh for every run.
struct Subject {
  std::string program;
  std::vector<std::string> args;
  std::function<void(const ScratchDir&)> prepare;
  std::function<void(const ScratchDir&, const FaultRun&)> check;
  std::vector<std::string> must_call;  // kinds of call a clean run makes
};

struct Figures {
  long injected = 0;  // runs in which the planned failure fired
  long calls = 0;     // calls of a clean run that can fail
};

std::string describe(const std::vector<std::string>& plan) {
  std::string s;
  for (const std::string& item : plan) s += (s.empty() ? "" : " + ") + item;
  return s;
}

bool has_fired(const FaultRun& run, const fault::Point& p, long n) {
  for (const Fired& f : run.fired) {
    if (f.name == p.name && f.n == n) return true;
  }
  return false;
}

// Counts the calls of a clean run, then fails each of them in turn: alone, alone while no file can
// be removed, and together with every later call of its kind.
Figures sweep(const Subject& s) {
  Figures figures;
  std::map<std::string, long> calls;
  {
    ScratchDir dir;
    s.prepare(dir);
    FaultRun clean = fault::run_with_faults(s.program, s.args, {.cwd = dir.path()},
                                            fault::count_everything());
    EXPECT_TRUE(clean.fired.empty());
    s.check(dir, clean);
    calls = clean.calls;
  }
  for (const std::string& kind : s.must_call) {
    EXPECT_GT(calls[fault::point(kind).name], 0) << kind << " is never called: a failpoint name "
                                                 << "is wrong, or the preload is not in place";
  }
  const fault::Point& unlink = fault::point("unlink");
  bool unlink_fired = false;
  for (const fault::Point& p : fault::POINTS) {
    const long count = calls[p.name];
    figures.calls += count;
    for (long n = 1; n <= count; ++n) {
      std::vector<std::vector<std::string>> plans = {{fault::fail_call(p, n, false)},
                                                     {fault::fail_call(p, n, true)}};
      if (p.name != std::string(unlink.name)) {
        plans.push_back({fault::fail_call(p, n, false), fault::fail_call(unlink, 1, true)});
      }
      for (const auto& plan : plans) {
        SCOPED_TRACE(std::string(p.kind) + ": " + describe(plan));
        ScratchDir dir;
        s.prepare(dir);
        FaultRun run = fault::run_with_faults(s.program, s.args, {.cwd = dir.path()}, plan);
        if (!has_fired(run, p, n)) {
          ADD_FAILURE() << "the planned failure did not happen";
          continue;
        }
        unlink_fired = unlink_fired || run.fired_on("unlink");
        ++figures.injected;
        s.check(dir, run);
      }
    }
  }
  EXPECT_TRUE(unlink_fired) << "no run removed a file, so removal failures were never tried";
  return figures;
}

std::string normal(const std::string& path) {
  return std::filesystem::weakly_canonical(path).lexically_normal().string();
}

// What a wrapper may leave after a run with failures:
// - status 0: the exact wrapped form, nothing printed;
// - status 1: the original, and the message of the side the first failure hit (the input
//   message, after the checksum line when the input could not be opened, or the output message);
// - status 255: the original, after the finished file could not be closed;
// - never a signal, another status, or a file other than the update, except a temporary file
//   that could not be removed because removing was failed too.
void check_wrapper(const ScratchDir& dir, const FaultRun& run, const std::string& original,
                   const std::string& wrapped) {
  const RunResult& r = run.result;
  ASSERT_EQ(r.term_signal, 0) << "died of a signal";
  EXPECT_EQ(strangers(dir, NAME), std::vector<std::string>{});
  if (!run.fired_on("unlink")) {
    EXPECT_EQ(dir.entries(), std::vector<std::string>{NAME}) << "a temporary file is left";
  }
  const std::string now = read_file(dir / NAME);
  EXPECT_EQ(r.out, "");
  if (r.exit_code == 0) {
    EXPECT_TRUE(now == wrapped) << "success, but the file is not the exact wrapped form";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.console, "");
    return;
  }
  EXPECT_TRUE(now == original) << "status " << r.exit_code << ", but the original is gone";
  // The failure that decides the outcome. A failed close of the input changes nothing: all of it
  // has been read by then.
  const std::string input = normal(dir / NAME);
  const Fired* decisive = nullptr;
  for (const Fired& f : run.fired) {
    if (f.name != fault::point("close").name || normal(f.target) != input) {
      decisive = &f;
      break;
    }
  }
  ASSERT_NE(decisive, nullptr) << "status " << r.exit_code << " without a failed call";
  const Fired& first = *decisive;
  const bool on_input = normal(first.target) == input;
  const bool on_temp = first.target.find("/." + NAME + ".") != std::string::npos;
  if (r.exit_code == 255) {
    EXPECT_EQ(first.name, fault::point("close").name);
    EXPECT_TRUE(on_temp) << "status 255 after a failure on " << first.target;
    EXPECT_EQ(r.err + r.console, "");
    return;
  }
  ASSERT_EQ(r.exit_code, 1);
  const std::string& message = on_input ? INPUT_FAILED : OUTPUT_FAILED;
  const bool open_failed = first.name == fault::point("open").name;
  const std::string crc_line =
      on_input && open_failed ? "Cannot open " + NAME + " file For CRC check.\n" : "";
  bool no_terminal = false;  // the console could not be opened: its text goes to stderr
  bool no_report = false;    // writing a message failed
  for (const Fired& f : run.fired) {
    no_terminal = no_terminal || (f.name == fault::point("open").name && f.target == "/dev/tty");
    no_report = no_report || (f.name == fault::point("write").name &&
                              f.target.rfind(dir.path(), 0) != 0 && normal(f.target) != input);
  }
  const std::string err = crc_line + (no_terminal ? message : "");
  const std::string console = no_terminal ? "" : message;
  if (no_report) {
    EXPECT_TRUE(r.err == err || r.err.empty()) << r.err;
    EXPECT_TRUE(r.console == console || r.console.empty()) << r.console;
  } else {
    EXPECT_EQ(r.err, err) << "first failure: " << first.name << " on " << first.target;
    EXPECT_EQ(r.console, console) << "first failure: " << first.name << " on " << first.target;
  }
}

// Big enough for several read chunks and a short last one.
constexpr std::size_t CONTENT_SIZE = (5u << 20) / 2;

const std::vector<std::string> WRAPPER_CALLS = {"open",  "fstat",  "read",   "write", "lseek",
                                                "fsync", "fchown", "fchmod", "close", "rename"};

void report(const std::string& program, const Figures& f) {
  std::cout << program << ": " << f.calls << " calls that can fail, " << f.injected
            << " runs with an injected failure\n";
  ::testing::Test::RecordProperty("injected", static_cast<int>(f.injected));
}

TEST(FaultInjection, Updenc) {
  const std::string plain = random_bytes(CONTENT_SIZE, 61);
  const std::string wrapped =
      model::wrap_basic(plain, model::str(keys::KEY_A), model::str(keys::KEY_B));
  Subject s{
      .program = "updenc",
      .args = {NAME},
      .prepare = [&](const ScratchDir& dir) { write_file(dir / NAME, plain); },
      .check = [&](const ScratchDir& dir,
                   const FaultRun& run) { check_wrapper(dir, run, plain, wrapped); },
      .must_call = WRAPPER_CALLS,
  };
  report("updenc", sweep(s));
}

}  // namespace
}  // namespace upd::test
