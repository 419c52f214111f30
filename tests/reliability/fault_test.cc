// Every file-system call of the programs failed in turn, once alone and once with every later call
// of its kind: after each run the file's name holds its whole old or whole new content, and the
// status and message say which.
#include "tests/reliability/fault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tests/reliability/sweep.h"
#include "tests/support/subjects.h"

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
  std::string stdout_file;             // in the directory: standard output goes there (`>`)
  std::vector<std::string> only;       // the kinds of call failed in turn; empty: every kind
};

struct Figures {
  long calls = 0;       // calls the counting run made that can be failed
  long injected = 0;    // runs in which the planned failure fired
  long base_fired = 0;  // runs in which a failure of the base plan fired too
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

// The failpoint an item of a plan names.
std::string name_of(const std::string& item) { return item.substr(0, item.find('@')); }

bool plans_point(const std::vector<std::string>& plan, const std::string& name) {
  for (const std::string& item : plan) {
    if (name_of(item) == name) return true;
  }
  return false;
}

RunOptions options(const Subject& s, const ScratchDir& dir) {
  RunOptions o{.cwd = dir.path()};
  if (!s.stdout_file.empty()) o.stdout_file = dir / s.stdout_file;
  return o;
}

// Runs `s` under the failures of `base` and counts its calls, then fails each of those calls in
// turn on top of `base`: alone, and (when `onward`) together with every later call of its kind.
Figures sweep(const Subject& s, const std::vector<std::string>& base, bool onward) {
  Figures figures;
  std::vector<std::string> counting = base;
  for (const std::string& item : fault::count_everything()) {
    if (!plans_point(base, item)) counting.push_back(item);
  }
  std::map<std::string, long> calls;
  {
    SCOPED_TRACE("counting run under " + describe(base));
    ScratchDir dir;
    s.prepare(dir);
    FaultRun first = fault::run_with_faults(s.program, s.args, options(s, dir), counting);
    s.check(dir, first);
    calls = first.calls;
  }
  if (base.empty()) {
    for (const std::string& kind : s.must_call) {
      EXPECT_GT(calls[fault::point(kind).name], 0)
          << kind << " is never called: a failpoint name is wrong, or the preload is not in place";
    }
  }
  for (const fault::Point& p : fault::POINTS) {
    if (plans_point(base, p.name) || !p.swept) continue;
    if (!s.only.empty() && std::find(s.only.begin(), s.only.end(), p.kind) == s.only.end()) {
      continue;
    }
    const long count = calls[p.name];
    figures.calls += count;
    figures.injected += sweep_failures(count, onward, [&](FailureStep step) {
      std::vector<std::string> plan = base;
      plan.push_back(fault::fail_call(p, step.n, step.onward));
      SCOPED_TRACE(std::string(p.kind) + ": " + describe(plan));
      ScratchDir dir;
      s.prepare(dir);
      FaultRun run = fault::run_with_faults(s.program, s.args, options(s, dir), plan);
      if (!has_fired(run, p, step.n)) {
        ADD_FAILURE() << "the planned failure did not happen";
        return false;
      }
      for (const Fired& f : run.fired) {
        if (plans_point(base, f.name)) {
          ++figures.base_fired;
          break;
        }
      }
      s.check(dir, run);
      return true;
    });
  }
  return figures;
}

void report(const std::string& what, const std::vector<std::string>& base, const Figures& f) {
  std::cout << what << (base.empty() ? "" : " under " + describe(base)) << ": " << f.calls
            << " calls, " << f.injected << " runs with an injected failure\n";
}

// The sweeps every program gets: each call failed alone and onward, and each failed alone while
// no file can be removed, so that the removals on the failure paths fail too; then the same on
// the paths that `more_bases` lead to. Returns the runs with an injected failure.
long sweep_all(const std::string& what, const Subject& s,
               const std::vector<std::vector<std::string>>& more_bases = {}) {
  long injected = 0;
  auto run = [&](const std::vector<std::string>& base, bool onward) {
    const Figures f = sweep(s, base, onward);
    report(what, base, f);
    injected += f.injected;
    return f;
  };
  run({}, true);
  const Figures no_removal = run({fault::fail_call(fault::point("unlinkat"), 1, true)}, false);
  EXPECT_GT(no_removal.base_fired, 0) << "no run removed a file, so removal failures went untried";
  for (const auto& base : more_bases) run(base, true);
  std::cout << what << ": " << injected << " runs with an injected failure in all\n";
  ::testing::Test::RecordProperty("injected", static_cast<int>(injected));
  return injected;
}

std::string normal(const std::string& path) {
  return std::filesystem::weakly_canonical(path).lexically_normal().string();
}

bool is_input(const ScratchDir& dir, const Fired& f) {
  return normal(f.target) == normal(dir / NAME);
}

// Whether `f` failed to open the update or the directory it is reached through.
bool is_input_open(const ScratchDir& dir, const Fired& f) {
  const bool open = f.name == fault::point("open").name || f.name == fault::point("openat").name;
  return open && (is_input(dir, f) || normal(f.target) == normal(dir.path()));
}

// The failure that decided the outcome: the first, except that a failed close of the input
// changes nothing, all of it having been read by then, and that a refused way of reading or
// writing is no failure.
const Fired* decisive(const ScratchDir& dir, const FaultRun& run) {
  for (const Fired& f : run.fired) {
    if (f.absorbed()) continue;
    if (f.name != fault::point("close").name || !is_input(dir, f)) return &f;
  }
  return nullptr;
}

// Whether the removal of `path` may have failed: a removal did, or the look at that entry that
// shows it is still the file to remove.
bool removal_failed(const FaultRun& run, const std::string& path) {
  if (run.fired_on("unlinkat")) return true;
  for (const Fired& f : run.fired) {
    if (f.name == fault::point("fstatat").name && normal(f.target) == normal(path)) return true;
  }
  return false;
}

// What a wrapper may leave after a run with failures:
// - status 0: the exact wrapped form, nothing printed;
// - status 1: the plain file as it was, and the message of the side the decisive failure hit
//   (the input message, after the checksum line when the input could not be opened, or the
//   output message);
// - status 255: the plain file as it was, after the finished file could not be closed;
// - never a signal, another status, or a file other than the update, except a temporary file
//   that could not be removed because removing was failed too.
void check_wrapper(const ScratchDir& dir, const FaultRun& run, const std::string& plain,
                   const std::string& wrapped) {
  const RunResult& r = run.result;
  ASSERT_EQ(r.term_signal, 0) << "died of a signal";
  for (const std::string& e : dir.entries()) {
    if (e == NAME) continue;
    EXPECT_TRUE(removal_failed(run, dir / e) && is_wrapper_temp(e, NAME)) << e << " is left";
  }
  const std::string now = read_file(dir / NAME);
  EXPECT_EQ(r.out, "");
  if (r.exit_code == 0) {
    EXPECT_TRUE(now == wrapped) << "success, but the file is not the exact wrapped form";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.console, "");
    return;
  }
  EXPECT_TRUE(now == plain) << "status " << r.exit_code << ", but the plain file is gone";
  const Fired* first = decisive(dir, run);
  ASSERT_NE(first, nullptr) << "status " << r.exit_code << " without a failed call";
  const bool open_failed = is_input_open(dir, *first);
  const bool on_input = is_input(dir, *first) || open_failed;
  const bool on_temp = first->target.find("/." + NAME + ".") != std::string::npos;
  if (r.exit_code == 255) {
    EXPECT_EQ(first->name, fault::point("close").name);
    EXPECT_TRUE(on_temp) << "status 255 after a failure on " << first->target;
    EXPECT_EQ(r.err + r.console, "");
    return;
  }
  ASSERT_EQ(r.exit_code, 1);
  const std::string& message = on_input ? INPUT_FAILED : OUTPUT_FAILED;
  const std::string crc_line = open_failed ? "Cannot open " + NAME + " file For CRC check.\n" : "";
  bool no_terminal = false;  // the console could not be opened: its text goes to stderr
  bool no_report = false;    // writing a message failed
  for (const Fired& f : run.fired) {
    no_terminal = no_terminal || (f.name == fault::point("open").name && f.target == "/dev/tty");
    no_report = no_report || (f.name == fault::point("write").name &&
                              f.target.rfind(dir.path(), 0) != 0 && !is_input(dir, f));
  }
  const std::string err = crc_line + (no_terminal ? message : "");
  const std::string console = no_terminal ? "" : message;
  const std::string why = "decisive failure: " + first->name + " on " + first->target;
  if (no_report) {
    EXPECT_TRUE(r.err == err || r.err.empty()) << r.err << "; " << why;
    EXPECT_TRUE(r.console == console || r.console.empty()) << r.console << "; " << why;
  } else {
    EXPECT_EQ(r.err, err) << why;
    EXPECT_EQ(r.console, console) << why;
  }
}

// What the receiver may leave after a run with failures, given a valid update (`damaged` empty)
// or one whose checksum does not match (`damaged` the content it restores):
// - installed (a valid update only): status 0, the message, the plain content, nothing else;
// - discarded (a damaged update only): status 0, nothing printed, the update deleted, "temp.xxx"
//   holding the restored content; 255 when the deletion failed, the update as it was;
// - kept for a local problem: status 1, nothing printed, the update as it was, "temp.xxx" gone,
//   empty, or holding the verified content;
// - deleted with status 1 only when the decisive failure was opening it (its table's row).
// Never a signal, nothing on stderr or the console, no partial file under either name, except
// a "temp.xxx" or temporary file that could not be removed because removing was failed too.
void check_receiver(const ScratchDir& dir, const FaultRun& run, const std::string& plain,
                    const std::string& wrapped, const std::optional<std::string>& damaged) {
  const RunResult& r = run.result;
  ASSERT_EQ(r.term_signal, 0) << "died of a signal";
  EXPECT_EQ(r.err + r.console, "");
  const bool unlink_failed = removal_failed(run, dir / TEMP_XXX);
  for (const std::string& e : dir.entries()) {
    if (e == NAME || e == TEMP_XXX) continue;
    EXPECT_TRUE(removal_failed(run, dir / e) && is_wrapper_temp(e, NAME)) << e << " is left";
  }
  const bool present = exists(dir / NAME);
  const std::string now = present ? read_file(dir / NAME) : "";
  const std::optional<std::string> temp =
      exists(dir / TEMP_XXX) ? std::optional(read_file(dir / TEMP_XXX)) : std::nullopt;
  const Fired* first = decisive(dir, run);
  const std::string why =
      first == nullptr ? "no failure" : "decisive failure: " + first->name + " on " + first->target;
  bool no_report = false;  // writing to stdout failed
  for (const Fired& f : run.fired) {
    no_report =
        no_report || (f.name == fault::point("write").name && f.target.rfind("pipe:", 0) == 0);
  }
  if (r.exit_code == 0 && !damaged) {
    EXPECT_TRUE(r.out == RECEIVED || (no_report && r.out.empty())) << why;
    EXPECT_TRUE(present && now == plain) << "success, but not the plain content; " << why;
    EXPECT_TRUE(!temp || unlink_failed) << "temp.xxx is left; " << why;
    return;
  }
  EXPECT_EQ(r.out, "") << why;
  if (damaged && (r.exit_code == 0 || r.exit_code == 255)) {
    EXPECT_EQ(present, r.exit_code == 255) << why;
    if (present) {
      EXPECT_TRUE(now == wrapped) << "the update is not as it was; " << why;
    }
    EXPECT_TRUE(temp && *temp == *damaged) << "temp.xxx lacks the restored content; " << why;
    return;
  }
  ASSERT_EQ(r.exit_code, 1) << why;
  if (present) {
    EXPECT_TRUE(now == wrapped) << "status 1, but the update is not as it was; " << why;
  } else {
    EXPECT_TRUE(first != nullptr && is_input_open(dir, *first) && is_input(dir, *first))
        << "a " << (damaged ? "damaged" : "valid") << " update deleted for a local problem; "
        << why;
  }
  if (temp && !unlink_failed) {
    EXPECT_TRUE(temp->empty() || (!damaged && *temp == plain))
        << "temp.xxx holds " << temp->size() << " bytes of partial content; " << why;
  }
}

// Big enough for several read chunks and a short last one, and for the ways of writing that
// leave the page cache out (from 4 MiB).
constexpr std::size_t CONTENT_SIZE = (9u << 20) / 2;

// The other ways of writing a large body, each forced from the first write: direct I/O where
// uncached writes are refused, the page cache where direct I/O is refused too. (The sweep of the
// plain run refuses each uncached write in turn, so each fallback is also met mid-file.)
std::vector<std::vector<std::string>> forced_ways(const std::vector<std::string>& also = {}) {
  std::vector<std::string> direct = also, cached = also;
  direct.push_back(fault::fail_call(fault::point("pwritev2 refused"), 1, true));
  cached.push_back(fault::fail_call(fault::point("pwritev2 refused"), 1, true));
  cached.push_back(fault::fail_call(fault::point("direct I/O refused"), 1, true));
  return {direct, cached};
}

// The input read as one that is not in the page cache: through the reader's own larger reads.
std::vector<std::string> cold_input() {
  return {fault::fail_call(fault::point("input not cached"), 1, true)};
}

const std::vector<std::string> WRAPPER_CALLS = {
    "open",  "openat", "fstat",  "fstatat", "preadv2",    "pwritev2",     "write",   "pwrite",
    "fsync", "fchown", "fchmod", "close",   "flistxattr", "fremovexattr", "renameat"};
const std::vector<std::string> RECEIVER_CALLS = {
    "open",    "openat",   "fstat",      "fstatat",      "flock",    "read",
    "preadv2", "pwritev2", "fcntl",      "fsync",        "fchown",   "fchmod",
    "close",   "linkat",   "flistxattr", "fremovexattr", "unlinkat", "renameat"};

const Program& program(const std::string& name) {
  for (const Program& p : programs()) {
    if (p.name == name) return p;
  }
  throw std::invalid_argument(name);
}

Subject wrapper_subject(const Program& p, const std::string& plain) {
  const std::string wrapped = after(p, plain);
  return {
      .program = p.name,
      .args = arguments(p, NAME),
      .prepare = [plain](const ScratchDir& dir) { write_file(dir / NAME, plain); },
      .check = [plain, wrapped](const ScratchDir& dir,
                                const FaultRun& run) { check_wrapper(dir, run, plain, wrapped); },
      .must_call = WRAPPER_CALLS,
  };
}

TEST(FaultInjection, Updenc) {
  const std::string plain = random_bytes(CONTENT_SIZE, 61);
  std::vector<std::vector<std::string>> bases = forced_ways();
  bases.push_back(cold_input());
  sweep_all("updenc", wrapper_subject(program("updenc"), plain), bases);
}

TEST(FaultInjection, Updencx) {
  const std::string plain = random_bytes(CONTENT_SIZE, 62);
  // The wrapping pass is updenc's: its other ways of writing are swept there.
  sweep_all("updencx", wrapper_subject(program("updencx"), plain));
}

TEST(FaultInjection, UpdrecvValidUpdate) {
  const Program& p = program("updrecv");
  const std::string plain = random_bytes(CONTENT_SIZE, 63);
  const std::string wrapped = before(p, plain);
  Subject s{
      .program = p.name,
      .args = arguments(p, NAME),
      .prepare = [&](const ScratchDir& dir) { write_file(dir / NAME, wrapped); },
      .check = [&](const ScratchDir& dir,
                   const FaultRun& run) { check_receiver(dir, run, plain, wrapped, {}); },
      .must_call = RECEIVER_CALLS,
  };
  // Then the install across volumes, as when the link beside the update fails with EXDEV, with
  // each call of its copy failed; then the other ways of writing, for the restore and the copy.
  const std::string across = fault::fail_call(fault::point("link across volumes"), 1, false);
  std::vector<std::vector<std::string>> bases = {{across}};
  bases.push_back(forced_ways({across}).front());
  bases.push_back(cold_input());
  sweep_all("updrecv, valid update", s, bases);
}

TEST(FaultInjection, UpdrecvDamagedUpdate) {
  const Program& p = program("updrecv");
  const std::string plain = random_bytes(CONTENT_SIZE, 64);
  std::string wrapped = before(p, plain);
  wrapped[6 + 1000] ^= 0x01;
  std::string restored = plain;
  restored[1000] ^= 0x01;
  Subject s{
      .program = p.name,
      .args = arguments(p, NAME),
      .prepare = [&](const ScratchDir& dir) { write_file(dir / NAME, wrapped); },
      .check = [&](const ScratchDir& dir,
                   const FaultRun& run) { check_receiver(dir, run, plain, wrapped, restored); },
      .must_call = {"open", "openat", "fstat", "fstatat", "flock", "read", "preadv2", "pwritev2",
                    "close", "unlinkat"},
  };
  sweep_all("updrecv, damaged update", s);
}

// What updinfo -c may leave in the file its standard output was redirected to:
// - status 0: the whole restored content, nothing printed;
// - status 2: a prefix of it, and one line on stderr naming the side the decisive failure hit
//   (the input as unreadable, or standard output), unless writing that line failed too;
// - never a signal or another status.
void check_info_restore(const ScratchDir& dir, const FaultRun& run, const std::string& plain,
                        const std::string& out) {
  const RunResult& r = run.result;
  ASSERT_EQ(r.term_signal, 0) << "died of a signal";
  EXPECT_EQ(r.out, "");
  // Whichever way the content went, the shell's handle is left as it was given.
  EXPECT_EQ(r.stdout_flags & O_DIRECT, 0) << "standard output left in direct I/O";
  const std::string now = read_file(dir / out);
  if (r.exit_code == 0) {
    EXPECT_TRUE(now == plain) << "success, but the file does not hold the restored content";
    EXPECT_EQ(r.err, "");
    return;
  }
  ASSERT_EQ(r.exit_code, 2);
  EXPECT_TRUE(now.size() <= plain.size() && plain.compare(0, now.size(), now) == 0)
      << "the file holds " << now.size() << " bytes that are not the start of the content";
  const Fired* first = decisive(dir, run);
  ASSERT_NE(first, nullptr) << "status 2 without a failed call";
  const std::string why = "decisive failure: " + first->name + " on " + first->target;
  bool no_report = false;  // writing the message failed
  for (const Fired& f : run.fired) {
    no_report = no_report || (f.name == fault::point("write").name &&
                              f.target.rfind(dir.path(), 0) != 0 && !is_input(dir, f));
  }
  if (no_report && r.err.empty()) return;
  const std::string side =
      is_input(dir, *first) ? "updinfo: " + NAME + ": unreadable: " : "updinfo: standard output: ";
  EXPECT_TRUE(r.err.starts_with(side) && r.err.find('\n') == r.err.size() - 1) << r.err << why;
}

// updinfo -c into a file: its first 4 MiB go out in plain writes, the rest through the writer of
// large bodies, each of its other ways forced in turn as for updenc.
TEST(FaultInjection, UpdinfoRestoreIntoAFile) {
  const std::string plain = random_bytes(CONTENT_SIZE, 66);
  const std::string wrapped = before(program("updrecv"), plain);
  const std::string out = "restored";
  Subject s{
      .program = "updinfo",
      .args = {"-c", NAME},
      .prepare = [&](const ScratchDir& dir) { write_file(dir / NAME, wrapped); },
      .check = [&](const ScratchDir& dir,
                   const FaultRun& run) { check_info_restore(dir, run, plain, out); },
      .must_call = {"preadv2", "write", "pwritev2", "pwrite", "fcntl", "lseek"},
      .stdout_file = out,
  };
  long injected = 0;
  std::vector<std::vector<std::string>> bases = {{}};
  for (const auto& way : forced_ways()) bases.push_back(way);
  for (const auto& base : bases) {
    // Under a forced way, each call failed alone: the plain run has tried every call onward.
    const Figures f = sweep(s, base, base.empty());
    report("updinfo -c", base, f);
    injected += f.injected;
  }
  ::testing::Test::RecordProperty("injected", static_cast<int>(injected));
}

// Two files' content into one file: before the second file's content, standard output's position
// is asked again and a writer of large bodies set up from there; those calls failed in turn.
TEST(FaultInjection, UpdinfoRestoreOfTwoFilesIntoAFile) {
  const std::string plain = random_bytes(CONTENT_SIZE, 68);
  const std::string wrapped = before(program("updrecv"), plain);
  const std::string out = "restored";
  Subject s{
      .program = "updinfo",
      .args = {"-c", NAME, NAME},
      .prepare = [&](const ScratchDir& dir) { write_file(dir / NAME, wrapped); },
      .check = [&](const ScratchDir& dir,
                   const FaultRun& run) { check_info_restore(dir, run, plain + plain, out); },
      .must_call = {"pwritev2", "lseek"},
      .stdout_file = out,
      .only = {"lseek", "pwritev2"},
  };
  const Figures f = sweep(s, {}, true);
  report("updinfo -c, two files", {}, f);
  ::testing::Test::RecordProperty("injected", static_cast<int>(f.injected));
}

// Whether the file system of `dir` takes direct I/O in page-sized blocks, as the writer asks (a
// regular file there says).
bool direct_io_is_real(const std::string& dir) {
  const std::string probe = dir + "/probe";
  write_file(probe, "");
  struct statx sx {};
  const bool said = statx(AT_FDCWD, probe.c_str(), 0, STATX_DIOALIGN, &sx) == 0;
  std::filesystem::remove(probe);
  const auto fits = [](std::uint32_t align) { return align != 0 && 4096 % align == 0; };
  return said && (sx.stx_mask & STATX_DIOALIGN) != 0 && fits(sx.stx_dio_mem_align) &&
         fits(sx.stx_dio_offset_align);
}

// Whether process `pid` holds the file at `path` open with O_DIRECT (its fdinfo's flags, octal).
bool holds_open_directly(pid_t pid, const std::string& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(it->path(), ignored) != path) continue;
    std::ifstream info(proc + "/fdinfo/" + it->path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) == 0 &&
          (std::stoul(line.substr(6), nullptr, 8) & O_DIRECT) != 0) {
        return true;
      }
    }
  }
  return false;
}

// updinfo -c into a file by direct I/O, killed midway: the shell's handle on the file, which its
// next command writes through, must not be left in direct I/O (where a misaligned write fails).
TEST(FaultInjection, UpdinfoKilledWhileWritingDirectly) {
  ScratchDir dir;
  if (!direct_io_is_real(dir.path())) {
    GTEST_SKIP() << "the scratch directory's file system takes no direct I/O";
  }
  const std::string plain = random_bytes(64u << 20, 67);
  const std::string wrapped = before(program("updrecv"), plain);
  write_file(dir / NAME, wrapped);
  const std::string out = dir / "restored";
  write_file(out, "");
  const std::string out_path = std::filesystem::canonical(out).string();
  bool direct = false;
  RunOptions options{.cwd = dir.path(), .stdout_file = out};
  ScratchDir report;
  fault::add_faults(options, forced_ways()[0], report / "report");
  bool killed = false;
  for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
    Child c = start_program("updinfo", {"-c", NAME}, options);
    // Well past the first 4 MiB, which go out in plain writes, and short of the end; watched for
    // as long as the run goes on.
    while (!killed && !has_ended(c)) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(out, ec);
      if (!ec && size > (16u << 20) && size < plain.size()) {
        direct = direct || holds_open_directly(c.handles().pid, out_path);
        killed = kill(c.handles().pid, SIGKILL) == 0;
      }
      if (!killed) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const RunResult r = finish(c);
    if (r.term_signal != SIGKILL) killed = false;
    EXPECT_EQ(r.stdout_flags & O_DIRECT, 0) << "standard output left in direct I/O";
  }
  if (!killed) GTEST_SKIP() << "every run ended before it could be killed midway";
  EXPECT_TRUE(direct) << "updinfo was never seen writing the file by direct I/O";
}

// The receivers' lock found taken: free at a later try after a pause (each pause cut short, too),
// or taken at every try, which ends the wait (its pauses cut short here, so that the tries run
// through at once), or failing for another reason at the next try.
TEST(FaultInjection, UpdrecvLockTaken) {
  const Program& p = program("updrecv");
  const std::string plain = random_bytes(70000, 68);
  const std::string wrapped = before(p, plain);
  const fault::Point& taken = fault::point("lock taken");
  const fault::Point& pause = fault::point("nanosleep");
  const struct {
    std::vector<std::string> plan;
    int status;
  } cases[] = {
      {{fault::fail_call(taken, 1, false)}, 0},
      {{fault::fail_call(taken, 1, false), fault::fail_call(pause, 1, false)}, 0},
      {{fault::fail_call(taken, 1, true), fault::fail_call(pause, 1, true)}, 1},
      {{fault::fail_call(taken, 1, false), fault::fail_call(fault::point("flock"), 2, false)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.plan));
    ScratchDir dir;
    write_file(dir / NAME, wrapped);
    const FaultRun run =
        fault::run_with_faults(p.name, arguments(p, NAME), {.cwd = dir.path()}, c.plan);
    EXPECT_TRUE(run.fired_on("lock taken")) << "the planned failure did not happen";
    EXPECT_EQ(run.result.exit_code, c.status);
    check_receiver(dir, run, plain, wrapped, {});
    if (c.status == 1) {
      EXPECT_EQ(dir.entries(), std::vector<std::string>{NAME});
    }
  }
}

// Opening the received file fails: an update this machine cannot open for want of descriptors,
// memory or a working disk, or for an error not known here, stays for another try; one its user
// may not read is deleted.
TEST(FaultInjection, UpdrecvOpenFailure) {
  const Program& p = program("updrecv");
  const std::string wrapped = before(p, random_bytes(CONTENT_SIZE, 65));
  const struct {
    int error;
    bool kept;
  } cases[] = {{EMFILE, true}, {ENFILE, true},    {ENOMEM, true},  {EIO, true},     {ENXIO, true},
               {ESTALE, true}, {ETIMEDOUT, true}, {EBADMSG, true}, {EACCES, false}, {EPERM, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The open for reading is the one whose target is the update itself, not its directory.
    const fault::Point open{"open", fault::point("open").name, c.error};
    bool found = false;
    for (long n = 1; n <= 4 && !found; ++n) {
      ScratchDir dir;
      write_file(dir / NAME, wrapped);
      const FaultRun run = fault::run_with_faults(p.name, arguments(p, NAME), {.cwd = dir.path()},
                                                  {fault::fail_call(open, n, false)});
      ASSERT_EQ(run.fired.size(), 1u);
      if (run.fired[0].target != dir / NAME) continue;
      found = true;
      EXPECT_EQ(run.result.exit_code, 1);
      EXPECT_EQ(run.result.out + run.result.err + run.result.console, "");
      EXPECT_EQ(exists(dir / NAME), c.kept);
      if (c.kept) {
        EXPECT_TRUE(read_file(dir / NAME) == wrapped);
      }
      EXPECT_FALSE(exists(dir / "temp.xxx"));
    }
    EXPECT_TRUE(found) << "no open of the update itself";
  }
}

}  // namespace
}  // namespace upd::test
