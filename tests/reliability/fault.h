// Runs a built program with failures injected into its file-system calls, and reads back which
// calls were made and which of them failed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace upd::test::fault {

// A kind of call and the error its failure reports.
struct Point {
  const char* kind;  // "write"
  const char* name;  // the failpoint: "posix/io/rw/write"
  int error;         // errno of a failed call; unused by the "short" points, which shorten it
  // Failed call by call in the sweeps. Not so where the number of calls depends on what the page
  // cache holds at the moment: such a point is only ever failed from its first call on.
  bool swept = true;
};

// Every kind of call the programs may make that touches a file.
extern const std::vector<Point> POINTS;
const Point& point(const std::string& kind);

// Plan entries: count the calls of a kind, or fail the nth call (and, onward, every later one).
std::string count_calls(const Point& p);
std::string fail_call(const Point& p, long n, bool onward);

struct Fired {
  std::string name;    // failpoint
  long n = 0;          // which call of its kind
  int error = 0;       // the errno it failed with (0: shortened)
  std::string target;  // absolute path of the file or directory, or "/dev/pts/3", "pipe:[...]"

  // A refusal of a way of reading or writing, which the programs answer by taking another way:
  // no failure of the run.
  bool absorbed() const;
};

struct FaultRun {
  RunResult result;
  std::vector<Fired> fired;           // in the order the failures happened
  std::map<std::string, long> calls;  // per counted failpoint
  bool fired_on(const std::string& kind) const;
};

// Adds to `options` what runs a program with libfiu's POSIX preload and fault_preload in front of
// it, following `plan` and reporting to the file `report`.
void add_faults(RunOptions& options, const std::vector<std::string>& plan,
                const std::string& report);

// Runs `program` with libfiu's POSIX preload and fault_preload in front of it, following `plan`.
FaultRun run_with_faults(const std::string& program, const std::vector<std::string>& args,
                         RunOptions options, const std::vector<std::string>& plan);

// A plan that counts every kind of call.
std::vector<std::string> count_everything();

}  // namespace upd::test::fault
