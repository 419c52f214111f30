// What a test asks of a run of a built program, and what it gets back, alike on every system.
// Each system's harness implements it (harness.cc, windows_harness.cc); a field that
// a system's harness cannot give makes that harness throw rather than run without it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace upd::test {

struct RunOptions {
  std::string cwd;  // empty: the test's own working directory
  // POSIX: a pseudo-terminal as the program's controlling terminal, whose text comes back in
  // `console`. Without one (and on Windows unless `own_console`), console messages go to stderr.
  bool terminal = true;
  std::vector<std::pair<std::string, std::string>>
      env;                           // added to (or replacing in) the environment
  std::optional<std::string> input;  // fed to standard input through a pipe (else nothing)
  // Standard output or error is a pipe whose reader has gone before the program writes to it
  // (`updrecv FILE | true`, a dropped session).
  bool stdout_closed = false;
  bool stderr_closed = false;

  // POSIX only.
  // Run as this user (group nobody's), without root's rights. Another user than the tests' own
  // runs a copy of the program that it can reach, whatever the build tree's permissions.
  std::optional<std::uint32_t> uid;
  std::optional<std::uint64_t> file_size_limit;      // RLIMIT_FSIZE in bytes
  std::optional<std::uint64_t> address_space_limit;  // RLIMIT_AS in bytes (ulimit -v)
  bool stdout_terminal = false;                      // standard output is the terminal as well
  // Standard output the regular file at this path, opened as a shell redirection opens it; `out`
  // then stays empty.
  std::optional<std::string> stdout_file;
  enum class Redirect {
    truncate,  // `> FILE`: emptied (created when missing)
    append,    // `>> FILE`: O_APPEND, after what it holds
    at_end,    // `1<> FILE` moved to its end: what it holds is kept, the position after it
  } stdout_redirect = Redirect::truncate;
  bool stderr_to_stdout = false;  // `2>&1`: standard error the same open file; `err` stays empty

  // Windows only.
  bool own_console = false;  // a console of its own, which gets the console messages
  // Standard output a pipe that is already full: the program's first write to it waits until
  // the test reads, which makes a point in the run after everything but that write.
  bool stdout_full = false;
};

struct RunResult {
  int exit_code = -1;  // -1 when the child died of a signal
  int term_signal = 0;
  std::string out;       // standard output, as the bytes written
  std::string err;       // standard error
  std::string console;   // what reached the controlling terminal (POSIX)
  long max_rss_kib = 0;  // peak resident memory (POSIX)
  // Where the program left the position of its standard output's file (`stdout_file`, POSIX).
  std::optional<std::uint64_t> stdout_position;
  // The status flags (O_APPEND, O_DIRECT, ...) left on that file's open file, which the shell's
  // next command would write through (POSIX).
  int stdout_flags = 0;
};

// The path of a built program; a name that holds a "/" is already one (POSIX).
std::string program_path(const std::string& name);

// A program started and not yet waited for. What it holds is the system's (`Handles`, defined by
// each harness, where a test of that system may reach it: a pid to signal, a process to join).
class Child {
 public:
  struct Handles;

  Child() = default;
  Child(Handles* handles, void (*release)(Handles*)) : handles_(handles, release) {}
  Handles& handles() const { return *handles_; }

 private:
  std::unique_ptr<Handles, void (*)(Handles*)> handles_{nullptr, nullptr};
};

// Starts `name` with `args` and returns at once; finish() waits for it to end and returns what
// it printed and how it ended, leaving `child` empty.
Child start_program(const std::string& name, const std::vector<std::string>& args,
                    const RunOptions& options = {});
RunResult finish(Child& child);

inline RunResult run_program(const std::string& name, const std::vector<std::string>& args,
                             const RunOptions& options = {}) {
  Child child = start_program(name, args, options);
  return finish(child);
}

}  // namespace upd::test
