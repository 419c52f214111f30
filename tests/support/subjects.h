// The three programs as the reliability tests see them: the file a run starts from, the file a
// complete run leaves, and what a run that stops for a local problem must leave instead.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/messages.h"

namespace upd::test {

struct Program {
  std::string name;               // "updenc"
  std::vector<std::string> args;  // behind the file name
  bool receiver = false;          // updrecv: starts from the wrapped form, ends with the plain
};

// Names a program in test names and messages.
inline void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// updenc, updencx (with the numbers 12 and -1) and updrecv.
const std::vector<Program>& programs();

// The file's content before a run, and after a complete one, for plain content `plain`.
std::string before(const Program& p, const std::string& plain);
std::string after(const Program& p, const std::string& plain);
// The file name first, then the program's other arguments.
std::vector<std::string> arguments(const Program& p, const std::string& file);

// A complete run on `file` in `dir`: status 0, its message (the receiver's) or none, the new
// content under the name and nothing else left in `dir`.
void expect_done(const Program& p, const ScratchDir& dir, const std::string& file,
                 const RunResult& r, const std::string& plain);

// A run stopped because its output could not be written (full disk, file-size limit): status 1,
// the wrappers' output message, the old content under the name and nothing else left in `dir`.
void expect_kept(const Program& p, const ScratchDir& dir, const std::string& file,
                 const RunResult& r, const std::string& plain);

// A directory on another file system than $TMPDIR in which this user may make files ("/dev/shm",
// a tmpfs on Linux), or nothing: where a receiver may install across volumes without root.
std::optional<std::string> other_volume();

// A wrapper's temporary file for `name`: ".NAME.XXXXXXXX.tmp".
bool is_wrapper_temp(const std::string& entry, const std::string& name);

}  // namespace upd::test
