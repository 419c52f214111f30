// Child processes with a pseudo-terminal as controlling terminal and separate output pipes.
#include "tests/support/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

// Runs a program in a child process and collects what it prints on stdout, stderr and a
// pseudo-terminal. start_program prepares pipes, terminal, arguments and environment, then forks;
// the child side goes through exec_child, while the parent keeps its ends in Child::Handles.
// finish feeds the input, reads the channels to their end, reaps the process and closes the
// descriptors, so a started child has to be passed to it. Between the two calls, has_ended and
// wait_for_entry watch the child without reaping it.
extern char** environ;

namespace upd::test {
namespace {

// Takes the reason from errno, so call it straight after the failing call, before anything else
// can change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Appends whatever `fd` has now; returns false at end of file or error.
bool drain(int fd, std::string* into) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into->append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The channel is empty for now but still open. This relies on set_nonblocking: on a blocking
    // descriptor the read would wait here instead.
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

// The flag belongs to the open file description. A pipe's two ends are separate ones, so the
// child's end stays blocking.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string default_scratch_parent() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Copies of the built programs in a directory that any user may enter, for runs as a user who
// may not reach the build tree (a checkout inside a private home directory). Removed at exit.
class ReachableCopies {
 public:
  ReachableCopies() = default;
  // A copy's destructor would remove the directory while the other object still hands out paths
  // into it.
  ReachableCopies(const ReachableCopies&) = delete;
  ReachableCopies& operator=(const ReachableCopies&) = delete;
  ~ReachableCopies() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Copies a program on first request and answers from paths_ afterwards. The returned reference
  // stays valid because std::map does not move its elements.
  const std::string& path_of(const std::string& name) {
    auto found = paths_.find(name);
    if (found != paths_.end()) return found->second;
    if (dir_.empty()) {
      std::string templ = default_scratch_parent() + "/upd-bin-XXXXXX";
      if (mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
      dir_ = templ;
      // mkdtemp makes the directory with mode 0700, which would keep the other user out.
      if (chmod(dir_.c_str(), 0755) != 0) fail("chmod " + dir_);
    }
    namespace fs = std::filesystem;
    // A program named by its path gets a directory of its own, so that its name stays.
    std::string copy = dir_;
    // The first two programs "/x/tool" and "/y/tool" become "0/tool" and "1/tool" under dir_, so
    // equal file names do not collide.
    if (name.find('/') != std::string::npos) {
      // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "/" + std::string here.
      copy.append("/").append(std::to_string(paths_.size()));
      fs::create_directory(copy);
      fs::permissions(copy, fs::perms(0755));
    }
    copy.append("/").append(fs::path(name).filename().string());
    fs::copy_file(program_path(name), copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0755));
    return paths_.emplace(name, copy).first->second;
  }

 private:
  // Empty until the first copy is made; the destructor then has nothing to remove.
  std::string dir_;
  std::map<std::string, std::string> paths_;
};

// Without a change of user the built program runs in place. Otherwise one process-wide set of
// copies, made on first need and removed at exit, supplies the path.
std::string path_for_user(const std::string& name, const RunOptions& options) {
  if (!options.uid || *options.uid == geteuid()) return program_path(name);
  static ReachableCopies copies;
  return copies.path_of(name);
}

// Inherited entries whose key appears in options.env are dropped before the new ones are appended,
// so the child does not see an old value beside its replacement.
std::vector<std::string> make_environment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                [&](const auto& kv) { return kv.first == key; });
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  return env;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(int in_r, int out_w, int err_w, const char* slave_name,
                             const RunOptions& options, char* const* argv, char* const* envp) {
  // The new session has no controlling terminal, so a program started without options.terminal
  // cannot reach the one the tests run in. TIOCSCTTY below also needs a session leader.
  setsid();
  if (slave_name != nullptr) {
    int tty = open(slave_name, O_RDWR);  // the first terminal a session leader opens is its own
    // Set-up failures end with statuses 120 to 123, which finish reports as exit_code. _exit skips
    // the exit handlers and static destructors inherited from the parent, so the child does not
    // remove the ReachableCopies directory.
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(120);
    if (options.stdout_terminal) {
      out_w = tty;
    } else {
      // Closing the descriptor does not give up the controlling terminal: the program can still
      // open /dev/tty.
      close(tty);
    }
  }
  if (in_r < 0) in_r = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // dup2 makes copies without close-on-exec, so descriptors 0 to 2 survive execve while the
  // original pipe ends close there.
  dup2(in_r, 0);
  dup2(out_w, 1);
  dup2(options.stderr_to_stdout ? out_w : err_w, 2);
  // The terminal was opened without O_CLOEXEC, so its spare descriptor has to be closed by hand.
  if (options.stdout_terminal && out_w > 2) close(out_w);
  // Done before the change of user, so the tests' own rights apply. A relative program path would
  // be resolved from this directory.
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(121);
  if (options.file_size_limit) {
    // Soft and hard limits are equal, so an unprivileged program cannot raise its limit again. The
    // limit survives exec.
    rlimit lim{*options.file_size_limit, *options.file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(122);
  }
  if (options.address_space_limit) {
    rlimit lim{*options.address_space_limit, *options.address_space_limit};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(122);
  }
  if (options.uid && *options.uid != geteuid()) {
    // Groups go first: after setuid to an ordinary user the process may no longer change them.
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY_GID) != 0 || setuid(*options.uid) != 0) {
      _exit(123);
    }
  }
  // Dispositions and masks survive exec; give the program a clean start.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(argv[0], argv, envp);
  // Reached only when execve fails; 127 is also the shell's status for a command it cannot find.
  _exit(127);
}

}  // namespace

std::string program_path(const std::string& name) {
  return name.find('/') != std::string::npos ? name : std::string(UPD_BIN_DIR) + "/" + name;
}

bool running_as_root() { return geteuid() == 0; }
uid_t unprivileged_uid() { return running_as_root() ? NOBODY_UID : geteuid(); }
gid_t unprivileged_gid() { return running_as_root() ? NOBODY_GID : getegid(); }

void give_to_unprivileged(const std::string& path) {
  if (chown(path.c_str(), unprivileged_uid(), unprivileged_gid()) != 0) fail("chown " + path);
}

Child start_program(const std::string& name, const std::vector<std::string>& args,
                    const RunOptions& options) {
  if (options.own_console || options.stdout_full) {
    throw std::invalid_argument("own_console and stdout_full are Windows' alone");
  }
  // The deleter frees only the struct. Handles has no destructor that closes descriptors or reaps
  // the process; finish does both.
  Child child(new Child::Handles, [](Child::Handles* h) { delete h; });
  Child::Handles& c = child.handles();
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other programs the tests start. A stray copy of a write
  // end would hold back the end of file that finish waits for.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe");
  if (options.input) {
    if (pipe2(in_pipe, O_CLOEXEC) != 0) fail("pipe");
    // The setting is process-wide and remains. A write to a closed pipe then fails with EPIPE, and
    // exec_child restores the default for the program, which may itself have to die of SIGPIPE.
    signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
    c.in_fd = in_pipe[1];
    c.input = *options.input;
  }
  std::string slave_name;
  if (options.terminal) {
    c.master_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (c.master_fd < 0 || grantpt(c.master_fd) != 0 || unlockpt(c.master_fd) != 0) fail("pty");
    slave_name = ptsname(c.master_fd);
    c.slave_fd = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (c.slave_fd < 0) fail("open pty slave");
    termios t{};
    tcgetattr(c.slave_fd, &t);
    cfmakeraw(&t);  // bytes as written: no line-end translation
    tcsetattr(c.slave_fd, TCSANOW, &t);
  }

  // Everything that allocates is done before the fork. argv and envp point into argv_s and env_s,
  // so those strings must not change or go away until execve.
  std::vector<std::string> argv_s{path_for_user(name, options)};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = make_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_file = -1;
  if (options.stdout_file) {
    using Redirect = RunOptions::Redirect;
    const int flags = options.stdout_redirect == Redirect::truncate ? O_TRUNC
                      : options.stdout_redirect == Redirect::append ? O_APPEND
                                                                    : 0;
    out_file = open(options.stdout_file->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    // Starts at the end of what is there: in a file of 10 bytes, append and the flagless case
    // begin at position 10, while truncate begins at 0. finish reads the position back later.
    if (out_file < 0 || lseek(out_file, 0, SEEK_END) < 0) fail("open " + *options.stdout_file);
  }

  // The child's peak memory counts the pages it inherits: hand back what earlier cases freed.
  malloc_trim(0);
  c.pid = fork();
  if (c.pid < 0) fail("fork");
  if (c.pid == 0) {
    exec_child(in_pipe[0], out_file >= 0 ? out_file : out_pipe[1], err_pipe[1],
               options.terminal ? slave_name.c_str() : nullptr, options, argv.data(), envp.data());
  }
  // The parent must drop its write ends, or drain would never see end of file after the child
  // exits.
  close(out_pipe[1]);
  c.out_file = out_file;
  close(err_pipe[1]);
  if (in_pipe[0] >= 0) {
    close(in_pipe[0]);
    set_nonblocking(c.in_fd);
  }
  c.out_fd = out_pipe[0];
  c.err_fd = err_pipe[0];
  // With the read end closed the pipe has no reader, so the child's writes to it raise SIGPIPE.
  // With a file as stdout the pipe is simply unused.
  if (options.stdout_closed || options.stdout_file) {
    close(c.out_fd);
    c.out_fd = -1;
  }
  if (options.stderr_closed) {
    close(c.err_fd);
    c.err_fd = -1;
  }
  if (c.out_fd >= 0) set_nonblocking(c.out_fd);
  if (c.err_fd >= 0) set_nonblocking(c.err_fd);
  if (c.master_fd >= 0) set_nonblocking(c.master_fd);
  return child;
}

// Serves all channels in one loop, since a child blocked on a full pipe or terminal would
// otherwise wait for the test while the test waits for it.
RunResult finish(Child& child) {
  Child::Handles& c = child.handles();
  RunResult r;
  bool out_open = c.out_fd >= 0, err_open = c.err_fd >= 0;
  while (out_open || err_open) {
    pollfd fds[4] = {{c.out_fd, POLLIN, 0},
                     {c.err_fd, POLLIN, 0},
                     {c.in_fd, POLLOUT, 0},
                     {c.master_fd, POLLIN, 0}};
    // The result is not needed: the descriptors are non-blocking, so each is simply tried after a
    // wake-up or 100 ms.
    poll(fds, 4, 100);  // negative descriptors are skipped
    while (c.in_fd >= 0) {
      // Empty input gives 0 and falls through to the close, which is what the child sees as end of
      // file on stdin.
      ssize_t n = c.input.empty() ? 0 : write(c.in_fd, c.input.data(), c.input.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n > 0) {
        c.input.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      close(c.in_fd);  // all written, or the child closed its end
      c.in_fd = -1;
    }
    if (out_open) out_open = drain(c.out_fd, &r.out);
    if (err_open) err_open = drain(c.err_fd, &r.err);
    if (c.master_fd >= 0) drain(c.master_fd, &r.console);
  }
  if (c.in_fd >= 0) close(c.in_fd);
  int status = 0;
  rusage ru{};
  // wait4 rather than waitpid, because it also returns the resource usage of this child.
  while (wait4(c.pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  r.max_rss_kib = ru.ru_maxrss;
  if (c.out_file >= 0) {
    // The open file is the child's standard output: it shares the position.
    const off_t at = lseek(c.out_file, 0, SEEK_CUR);
    if (at >= 0) r.stdout_position = static_cast<std::uint64_t>(at);
    // Status flags are shared with the child through the same open file, so a change the program
    // made to them shows here.
    r.stdout_flags = fcntl(c.out_file, F_GETFL);
    close(c.out_file);
    c.out_file = -1;
  }
  if (c.master_fd >= 0) {
    // Terminal output passes through the line discipline asynchronously: wait until it is quiet.
    pollfd fd{c.master_fd, POLLIN, 0};
    while (poll(&fd, 1, 50) > 0) drain(c.master_fd, &r.console);
    close(c.master_fd);
    close(c.slave_fd);
  }
  if (c.out_fd >= 0) close(c.out_fd);
  if (c.err_fd >= 0) close(c.err_fd);
  child = Child{};
  return r;
}

bool has_ended(const Child& child) {
  siginfo_t info{};
  // WNOWAIT leaves the process for finish to reap. While it runs, WNOHANG returns 0 and si_pid
  // stays 0; an error counts as ended, so that wait_for_entry cannot loop forever.
  return waitid(P_PID, static_cast<id_t>(child.handles().pid), &info,
                WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

bool wait_for_entry(const Child& child, const std::string& dir,
                    const std::function<bool(const std::string&)>& wanted) {
  for (;;) {
    // Ended is looked at first: an entry made just before the end is still seen.
    const bool ended = has_ended(child);
    for (const std::string& e : entries_of(dir)) {
      if (wanted(e)) return true;
    }
    if (ended) return false;
    usleep(100);
  }
}

unsigned file_mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) fail("stat " + path);
  // Drops the file type and keeps permission, setuid, setgid and sticky bits: 0100644 gives 0644.
  // stat follows symbolic links.
  return st.st_mode & 07777;
}

}  // namespace upd::test
