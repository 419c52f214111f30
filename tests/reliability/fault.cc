// Fault runs: the environment for the preloads, and the report they leave.
#include "tests/reliability/fault.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace upd::test::fault {

// Turns kinds of failure into plan strings, passes them to the preloads through the environment,
// and parses the report they write into a FaultRun. This table links the readable kind used by
// tests to the failpoint and errno used by the preload. Entries that share a failpoint must stay
// next to each other, because count_everything() drops only adjacent duplicates.
const std::vector<Point> POINTS = {
    {"open", "posix/io/oc/open", EACCES},
    {"openat", "upd/io/openat", EACCES},
    {"fstat", "upd/io/fstat", EIO},
    {"fstatat", "upd/io/fstatat", EIO},
    {"fcntl", "upd/io/fcntl", EMFILE},
    {"direct I/O refused", "upd/io/fcntl/direct", EINVAL},
    {"statx", "upd/io/statx", EIO},
    {"read", "posix/io/rw/read", EIO},
    {"short read", "posix/io/rw/read/reduce", 0},
    {"write", "posix/io/rw/write", ENOSPC},
    {"short write", "posix/io/rw/write/reduce", 0},
    {"pread", "posix/io/rw/pread", EIO},
    {"pwrite", "posix/io/rw/pwrite", ENOSPC},
    {"direct write refused", "upd/io/pwrite/direct", EINVAL},
    {"preadv2", "upd/io/preadv2", EIO},
    {"preadv2 refused", "upd/io/preadv2", EOPNOTSUPP},
    {"preadv2 invalid", "upd/io/preadv2", EINVAL},
    {"input not cached", "upd/io/preadv2/nowait", EAGAIN, false},
    {"pwritev2", "upd/io/pwritev2", ENOSPC},
    {"pwritev2 refused", "upd/io/pwritev2", EOPNOTSUPP},
    {"pwritev2 invalid", "upd/io/pwritev2", EINVAL},
    {"fallocate", "upd/io/fallocate", ENOSPC},
    {"io_uring refused", "upd/io/io_uring_queue_init", ENOSYS},
    {"io_uring forbidden", "upd/io/io_uring_queue_init", EPERM},
    {"io_uring_submit", "upd/io/io_uring_submit", ENOMEM},
    {"io_uring_submit refused", "upd/io/io_uring_submit", EPERM},
    {"completion", "upd/io/io_uring_cqe", EIO},
    {"completion refused", "upd/io/io_uring_cqe", EINVAL},
    {"short completion", "upd/io/io_uring_cqe/short", 0},
    {"lseek", "upd/io/lseek", EIO},
    {"ftruncate", "posix/io/rw/ftruncate", EIO},
    {"fsync", "posix/io/sync/fsync", EIO},
    {"fchown", "upd/io/fchown", EPERM},
    {"fchmod", "upd/io/fchmod", EPERM},
    {"flock", "upd/io/flock", ENOLCK},
    {"close", "posix/io/oc/close", EIO},
    {"renameat", "upd/io/renameat", EIO},
    {"unlinkat", "upd/io/unlinkat", EACCES},
    {"linkat", "upd/io/linkat", EIO},
    {"link across volumes", "upd/io/linkat", EXDEV},
    {"flistxattr", "upd/io/flistxattr", EIO},
    {"fsetxattr", "upd/io/fsetxattr", ENOSPC},
    {"fremovexattr", "upd/io/fremovexattr", EIO},
};

// Looks up by kind, not by failpoint, as several kinds may share one. An unknown kind throws.
const Point& point(const std::string& kind) {
  for (const Point& p : POINTS) {
    if (kind == p.kind) return p;
  }
  throw std::invalid_argument("no fault point " + kind);
}

std::string count_calls(const Point& p) { return p.name; }

// The third and later writes failing with ENOSPC, 28 on Linux, give "posix/io/rw/write@3+=28". `n`
// starts at 1; the preload rejects 0 or less as a bad plan item.
std::string fail_call(const Point& p, long n, bool onward) {
  return std::string(p.name) + "@" + std::to_string(n) + (onward ? "+" : "") + "=" +
         std::to_string(p.error);
}

// A failpoint listed twice would lose its count: the preload counts calls on the first matching
// entry only, and the second would report 0 at exit, replacing the real number in FaultRun::calls.
std::vector<std::string> count_everything() {
  std::vector<std::string> plan;
  for (const Point& p : POINTS) {
    // Two kinds share a failpoint and differ only in the error.
    if (plan.empty() || plan.back() != p.name) plan.push_back(count_calls(p));
  }
  return plan;
}

// For the calls named first the errno decides: pwritev2 failing with EOPNOTSUPP is absorbed, with
// ENOSPC it is not. The failpoints in the last return are absorbed whatever the error.
bool Fired::absorbed() const {
  if (name == "upd/io/pwritev2" || name == "upd/io/preadv2" || name == "upd/io/io_uring_cqe") {
    return error == EOPNOTSUPP || error == EINVAL;
  }
  if (name == "upd/io/io_uring_submit") return error == EPERM || error == ENOSYS;
  // Without io_uring, or without room reserved ahead, the body takes another way or is written
  // all the same; a short completion is written again from where it ended.
  return name == "upd/io/fcntl/direct" || name == "upd/io/pwrite/direct" ||
         name == "upd/io/statx" || name == "upd/io/preadv2/nowait" ||
         name == "upd/io/io_uring_queue_init" || name == "upd/io/io_uring_cqe/short" ||
         name == "upd/io/fallocate";
}

// Compares failpoints without the errno, so "preadv2 refused" also matches a preadv2 that failed
// with EIO.
bool FaultRun::fired_on(const std::string& kind) const {
  const std::string name = point(kind).name;
  for (const Fired& f : fired) {
    if (f.name == name) return true;
  }
  return false;
}

void add_faults(RunOptions& options, const std::vector<std::string>& plan,
                const std::string& report) {
  // The preload splits the plan at semicolons, so none may stand before the first item or inside
  // one.
  std::string joined;
  for (const std::string& item : plan) joined += (joined.empty() ? "" : ";") + item;
  options.env.push_back({"LD_PRELOAD", UPD_FAULT_PRELOADS});
  options.env.push_back({"UPD_FAULT_PLAN", joined});
  options.env.push_back({"UPD_FAULT_REPORT", report});
}

// `options` is taken by value, so the caller's environment gains no fault settings and can serve
// for another run.
FaultRun run_with_faults(const std::string& program, const std::vector<std::string>& args,
                         RunOptions options, const std::vector<std::string>& plan) {
  ScratchDir report_dir;
  const std::string report = report_dir / "report";
  add_faults(options, plan, report);
  FaultRun run;
  run.result = run_program(program, args, options);
  // If no report was written, the loop ends at once and both `fired` and `calls` stay empty.
  std::ifstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string word;
    s >> word;
    if (word == "fired") {
      Fired f;
      s >> f.name >> f.n >> f.error;
      // Skips the single space after the errno; the rest of the line is the target, which may
      // itself contain spaces or be empty.
      s.get();
      std::getline(s, f.target);
      run.fired.push_back(f);
    } else if (word == "calls") {
      std::string name;
      long count = 0;
      s >> name >> count;
      // A later line for the same failpoint replaces the earlier count.
      run.calls[name] = count;
    } else {
      // The preload's own "error" lines end up here, so a rejected plan item throws instead of
      // passing for a run without failures.
      throw std::runtime_error("fault preload: " + line);
    }
  }
  return run;
}

}  // namespace upd::test::fault
