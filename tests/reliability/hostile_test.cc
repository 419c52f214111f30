// Another user racing the programs, planted links and special files, and bad timing on cue: the
// name holds only content the run itself wrote and verified, nothing but regular files is opened,
// changed or deleted, and a run whose work is done ends with the status of that work.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <thread>
#include <utility>

#include "tests/support/subjects.h"

namespace upd::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string NAME = "update.bin";

const Program& program(const std::string& name) {
  for (const Program& p : programs()) {
    if (p.name == name) return p;
  }
  throw std::invalid_argument(name);
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
  return st;
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A second process, as the unprivileged user, doing `step` over and over until it is stopped (or
// after ten seconds at most), so that it races whatever runs meanwhile.
class Attacker {
 public:
  explicit Attacker(const std::function<void()>& step) {
    pid_ = fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (setgroups(0, nullptr) != 0 || setgid(NOBODY_GID) != 0 || setuid(NOBODY_UID) != 0) {
        _exit(1);
      }
      const auto end = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < end) step();
      _exit(0);
    }
  }
  ~Attacker() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;

 private:
  pid_t pid_ = -1;
};

// Runs `round` until `budget` is spent, at least `min` times; returns the number of rounds.
int race(int min, milliseconds budget, const std::function<void(int)>& round) {
  const auto end = Clock::now() + budget;
  int n = 0;
  for (; n < min || Clock::now() < end; ++n) {
    SCOPED_TRACE("round " + std::to_string(n));
    round(n);
    if (::testing::Test::HasFatalFailure()) break;
  }
  return n;
}

void lchown_unprivileged(const std::string& path) {
  check(lchown(path.c_str(), NOBODY_UID, NOBODY_GID) == 0, "lchown " + path);
}

// Root runs a program on home/a/update.bin while the owner of home swaps its directory a with a
// link to a directory only root may enter. Each run works in the one directory it looked up at
// its start: whatever it finds there, nothing of the owner's reaches the root-only directory and
// nothing is left or removed there.
TEST(Hostile, DirectoryOnThePathSwappedMidRun) {
  if (!running_as_root()) GTEST_SKIP() << "racing as another user needs root";
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    ScratchDir scratch;
    check(chmod(scratch.path().c_str(), 0755) == 0, "chmod");
    const std::string home = scratch / "home", secret = scratch / "secret";
    const std::string a = home + "/a", b = home + "/b";
    check(mkdir(home.c_str(), 0755) == 0 && mkdir(secret.c_str(), 0700) == 0, "mkdir");
    check(mkdir(a.c_str(), 0755) == 0 && symlink("../secret", b.c_str()) == 0, "setup");
    for (const std::string& path : {home, a, b}) lchown_unprivileged(path);
    // The owner's file is damaged for the receiver, so that a run in home/a deletes it there.
    const std::string theirs_plain = random_bytes(300000, 1), mine_plain = random_bytes(200000, 2);
    std::string theirs = before(p, theirs_plain);
    if (p.receiver) theirs[100] ^= 1;
    const std::string mine = before(p, mine_plain);
    std::set<std::string> allowed{mine, after(p, mine_plain)};
    int in_secret = 0;
    const int rounds = race(20, milliseconds(2500), [&](int) {
      write_file(secret + "/" + NAME, mine);
      check(chmod((secret + "/" + NAME).c_str(), 0600) == 0, "chmod");
      write_file(a + "/" + NAME, theirs);
      lchown_unprivileged(a + "/" + NAME);
      RunResult r;
      {
        Attacker swapper([&] {
          syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        });
        r = run_program(p.name, arguments(p, "home/a/" + NAME),
                        {.cwd = scratch.path(), .terminal = false});
      }
      EXPECT_EQ(r.term_signal, 0);
      // Put the directory back where it was.
      if (!S_ISDIR(lstat_of(a).st_mode)) {
        check(
            syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0,
            "exchange");
      }
      EXPECT_EQ(entries_of(secret), std::vector<std::string>{NAME}) << "something left or gone";
      const struct stat st = lstat_of(secret + "/" + NAME);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u) << "the root-only file is now the owner's";
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      const std::string now = read_file(secret + "/" + NAME);
      EXPECT_TRUE(allowed.count(now) == 1) << "the root-only file holds content of the owner's";
      if (now != mine) ++in_secret;
    });
    std::cout << p.name << ": " << rounds << " runs, " << in_secret
              << " found the root-only directory at their start\n";
  }
}

// In `scratch`, a sticky directory every user may write ("shared", a receiver's current
// directory) and one only root may ("system", where the update lies).
std::pair<std::string, std::string> shared_and_system(const ScratchDir& scratch) {
  check(chmod(scratch.path().c_str(), 0755) == 0, "chmod");
  const std::string shared = scratch / "shared", system = scratch / "system";
  check(mkdir(shared.c_str(), 01777) == 0 && chmod(shared.c_str(), 01777) == 0, "mkdir shared");
  check(mkdir(system.c_str(), 0755) == 0, "mkdir system");
  return {shared, system};
}

// Root receives an update owned by another user from a shared sticky directory. Should the owner
// get hold of "temp.xxx" before it is in place, they could swap it for a link; the link must never
// be installed, nor the owner's file given anything but the verified content.
TEST(Hostile, TempFileSwappedBeforeItIsInPlace) {
  if (!running_as_root()) GTEST_SKIP() << "racing as another user needs root";
  const Program& p = program("updrecv");
  ScratchDir scratch;
  const auto dirs = shared_and_system(scratch);
  const std::string &shared = dirs.first, &system = dirs.second;
  const std::string file = system + "/" + NAME, secret = system + "/shadow";
  const std::string temp = shared + "/" + TEMP_XXX, stolen = shared + "/stolen";
  write_file(secret, "root's secret\n");
  check(chmod(secret.c_str(), 0600) == 0, "chmod");
  const std::string plain = random_bytes(3 << 20, 3);
  int installed = 0;
  const int rounds = race(15, milliseconds(2500), [&](int) {
    write_file(file, before(p, plain));
    lchown_unprivileged(file);
    RunResult r;
    {
      Attacker thief([&] {
        struct stat st {};
        if (lstat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != NOBODY_UID) {
          return;
        }
        if (rename(temp.c_str(), stolen.c_str()) == 0) symlink(secret.c_str(), temp.c_str());
      });
      r = run_program(p.name, {file}, {.cwd = shared, .terminal = false});
    }
    const struct stat st = lstat_of(file);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the update's name is not a regular file";
    if (r.exit_code == 0) {
      ++installed;
      EXPECT_EQ(r.out, RECEIVED);
      EXPECT_TRUE(S_ISREG(st.st_mode) && read_file(file) == plain) << "not the verified content";
      EXPECT_EQ(st.st_uid, NOBODY_UID);
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(read_file(file) == before(p, plain));
    }
    EXPECT_EQ(read_file(secret), "root's secret\n");
    std::remove(stolen.c_str());
    std::remove(temp.c_str());
  });
  EXPECT_GT(installed, 0) << "no update was installed";
  std::cout << rounds << " runs, " << installed << " installed\n";
}

// What the receiver and the wrappers are given that is not a regular file stays as it is: status 1,
// nothing deleted, nothing created beside it.
TEST(Hostile, WhatIsNotARegularFileIsNeitherChangedNorDeleted) {
  ScratchDir dir;
  write_file(dir / "damaged", "not a wrapped file");
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> make;  // false: cannot be made here
  };
  const Case cases[] = {
      {"a directory", [](const std::string& at) { return mkdir(at.c_str(), 0755) == 0; }},
      {"a dangling symbolic link",
       [](const std::string& at) { return symlink("nowhere", at.c_str()) == 0; }},
      {"a symbolic-link loop",
       [](const std::string& at) { return symlink(NAME.c_str(), at.c_str()) == 0; }},
      {"a symbolic link to a damaged file",
       [](const std::string& at) { return symlink("../damaged", at.c_str()) == 0; }},
      {"a symbolic link to standard input",
       [](const std::string& at) { return symlink("/proc/self/fd/0", at.c_str()) == 0; }},
      {"a write-only FIFO", [](const std::string& at) { return mkfifo(at.c_str(), 0200) == 0; }},
      {"a socket",
       [](const std::string& at) {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         if (at.size() >= sizeof addr.sun_path) return false;
         std::strcpy(addr.sun_path, at.c_str());
         const bool made = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
         close(s);
         return made;
       }},
      {"a device without a driver",
       [](const std::string& at) {
         return mknod(at.c_str(), S_IFCHR | 0666, makedev(42, 0)) == 0;
       }},
  };
  for (const Case& c : cases) {
    for (const Program& p : programs()) {
      SCOPED_TRACE(std::string(c.what) + ", " + p.name);
      ScratchDir run_dir;
      const std::string sub = run_dir / "in";
      check(mkdir(sub.c_str(), 0755) == 0, "mkdir");
      const std::string target = sub + "/" + NAME;
      if (!c.make(target)) {
        std::cout << c.what << ": cannot be made here (" << std::strerror(errno) << "), left out\n";
        break;
      }
      // A link to a damaged file needs that file beside the directory.
      write_file(run_dir / "damaged", "not a wrapped file");
      const struct stat was = lstat_of(target);
      const RunResult r = run_program(p.name, arguments(p, "in/" + NAME),
                                      {.cwd = run_dir.path(), .input = "garbage"});
      EXPECT_EQ(r.term_signal, 0);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.console, p.receiver ? "" : INPUT_FAILED);
      const struct stat now = lstat_of(target);  // throws when it is gone
      EXPECT_EQ(now.st_ino, was.st_ino);
      EXPECT_EQ((now.st_mode & S_IFMT), (was.st_mode & S_IFMT));
      EXPECT_EQ(entries_of(sub), std::vector<std::string>{NAME});
      EXPECT_EQ(read_file(run_dir / "damaged"), "not a wrapped file");
      EXPECT_FALSE(exists(run_dir / TEMP_XXX));
    }
  }
}

// updinfo may follow a link, but never opens a device, FIFO or socket, where an open can act.
TEST(Hostile, InfoNeverOpensASpecialFile) {
  ScratchDir dir;
  const std::string fifo = dir / "fifo";
  check(mkfifo(fifo.c_str(), 0644) == 0, "mkfifo");
  check(symlink("fifo", (dir / "link").c_str()) == 0, "symlink");
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  check(watch >= 0, "inotify_init1");
  check(inotify_add_watch(watch, fifo.c_str(), IN_OPEN) >= 0, "inotify_add_watch");
  const RunResult r = run_program("updinfo", {"-t", "fifo", "link"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("fifo: unreadable"), std::string::npos) << r.err;
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "the FIFO was opened";
  close(watch);
}

// A file that updinfo takes from the page cache in place, cut short by another process while it
// is mapped: reported as any file that shrinks while it is read, never a death by SIGBUS.
TEST(Hostile, InfoOnAFileCutShortWhileMapped) {
  const std::string plain = random_bytes(8 << 20, 9);
  const std::string wrapped = before(program("updrecv"), plain);
  const std::size_t cut = 1 << 20;
  const struct {
    std::vector<std::string> args;
    std::string out_has;
    std::string err;
  } cases[] = {{{"-t", NAME}, "", "updinfo: " + NAME + ": incomplete\n"},
               {{"--json", NAME}, "\"status\":\"incomplete\"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ScratchDir dir;
    write_file(dir / NAME, wrapped);  // just written, so in the page cache
    const RunResult r = run_program(
        "updinfo", c.args,
        {.cwd = dir.path(),
         .env = {{"LD_PRELOAD", UPD_HOLD_PRELOADS}, {"UPD_HOLD_TRUNCATE", std::to_string(cut)}}});
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir / NAME).size(), cut) << "the hold point did not fire";
  }
}

// A signal that arrives once the replacement is in place no longer ends the run: it finishes
// with the status of the work done, so that a retry does not wrap twice or delete the update.
// The same signal at the first flush, before the rename, still ends the run and leaves nothing.
TEST(Hostile, SignalRightAfterTheRenameEndsNothing) {
  for (const Program& p : programs()) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
      SCOPED_TRACE(p.name + ", signal " + std::to_string(sig));
      const std::string plain = random_bytes(100000, 4);
      for (const char* at : {"rename", "sync"}) {
        ScratchDir dir;
        write_file(dir / NAME, before(p, plain));
        const RunResult r = run_program(p.name, arguments(p, NAME),
                                        {.cwd = dir.path(),
                                         .env = {{"LD_PRELOAD", UPD_HOLD_PRELOADS},
                                                 {"UPD_HOLD_SIGNAL", std::to_string(sig)},
                                                 {"UPD_HOLD_SIGNAL_AT", at}}});
        if (std::string(at) == "rename") {
          expect_done(p, dir, NAME, r, plain);
        } else {
          EXPECT_EQ(r.term_signal, sig) << "the hold point did not fire";
          EXPECT_TRUE(read_file(dir / NAME) == before(p, plain));
          EXPECT_EQ(dir.entries(), std::vector<std::string>{NAME});
        }
      }
    }
  }
}

// A reader gone from standard output or error is a failed write, never the end of the run.
TEST(Hostile, ClosedPipeIsAFailedWrite) {
  const Program& recv = program("updrecv");
  const std::string plain = random_bytes(5000, 5);
  ScratchDir dir;
  write_file(dir / NAME, before(recv, plain));
  const RunResult r = run_program(recv.name, {NAME}, {.cwd = dir.path(), .stdout_closed = true});
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 0) << "installed, so status 0 even when the message could not go out";
  EXPECT_TRUE(read_file(dir / NAME) == plain);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{NAME});

  write_file(dir / "damaged", "not a wrapped file");
  const RunResult info =
      run_program("updinfo", {"-t", "damaged"}, {.cwd = dir.path(), .stderr_closed = true});
  EXPECT_EQ(info.term_signal, 0);
  EXPECT_EQ(info.exit_code, 1);
}

// updinfo -c into a file that another writer shares (here its own standard error, `> OUT 2>&1`):
// each file's content goes where that file's position then is, after whatever was written there
// before it, and nothing another writer put there is written over.
TEST(Hostile, InfoRestoreIntoASharedFileOverwritesNothing) {
  const Program& recv = program("updrecv");
  ScratchDir dir;
  const std::string large = random_bytes(5 << 20, 11), small = random_bytes(70000, 12);
  std::string damaged = before(recv, large);
  damaged[6 + 4500000] ^= 0x20;  // past the first 4 MiB, so the writer of large bodies has it
  std::string restored = large;
  restored[4500000] ^= 0x20;
  write_file(dir / "damaged", damaged);
  write_file(dir / "large", before(recv, large));
  write_file(dir / "small", before(recv, small));
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string content;
    int status;
  } cases[] = {
      {"a verdict between",
       {"-c", "damaged", "small"},
       restored + "updinfo: damaged: damaged\n" + small,
       1},
      {"a verdict between two large",
       {"-c", "damaged", "large"},
       restored + "updinfo: damaged: damaged\n" + large,
       1},
      {"a missing file between",
       {"-c", "large", "missing", "large"},
       large + "updinfo: missing: unreadable: No such file or directory\n" + large,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir / "out";
    const RunResult r = run_program(
        "updinfo", c.args, {.cwd = dir.path(), .stdout_file = out, .stderr_to_stdout = true});
    EXPECT_EQ(r.exit_code, c.status);
    const std::string now = read_file(out);
    EXPECT_EQ(now.size(), c.content.size());
    EXPECT_TRUE(now == c.content) << "what another writer put in the file was written over";
    EXPECT_EQ(r.stdout_position, c.content.size());
  }
}

// The POSIX access list {owner rw, user 65534 nothing, group r, mask r, others r}, as the kernel
// stores it in "system.posix_acl_access".
std::string acl_denying_nobody() {
  std::string bytes;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    bytes.push_back(static_cast<char>(tag));
    bytes.push_back(static_cast<char>(tag >> 8));
    bytes.push_back(static_cast<char>(perm));
    bytes.push_back(static_cast<char>(perm >> 8));
    put32(id);
  };
  put32(2);                    // version
  entry(0x01, 6, 0xFFFFFFFF);  // user::rw-
  entry(0x02, 0, NOBODY_UID);  // user:nobody:---
  entry(0x04, 4, 0xFFFFFFFF);  // group::r--
  entry(0x10, 4, 0xFFFFFFFF);  // mask::r--
  entry(0x20, 4, 0xFFFFFFFF);  // other::r--
  return bytes;
}

std::string attribute(const std::string& path, const char* name) {
  char value[4096];
  const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "(none: " + std::string(std::strerror(errno)) + ")"
               : std::string(value, static_cast<std::size_t>(n));
}

// A user an access list shuts out stays shut out, and other extended attributes stay too.
TEST(Hostile, AccessListAndAttributesKept) {
  const std::string acl = acl_denying_nobody();
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    ScratchDir dir;
    const std::string file = dir / NAME;
    const std::string plain = random_bytes(70000, 6);
    write_file(file, before(p, plain));
    check(chmod(file.c_str(), 0644) == 0, "chmod");
    if (setxattr(file.c_str(), "user.origin", "station 7", 9, 0) != 0 ||
        setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "this file system keeps no access lists or user attributes: "
                   << std::strerror(errno);
    }
    const RunResult r = run_program(p.name, arguments(p, NAME), {.cwd = dir.path()});
    expect_done(p, dir, NAME, r, plain);
    EXPECT_EQ(attribute(file, "user.origin"), "station 7");
    EXPECT_EQ(attribute(file, "system.posix_acl_access"), acl);
    EXPECT_EQ(file_mode(file), 0644u);
    if (running_as_root()) {
      check(chmod(dir.path().c_str(), 0755) == 0, "chmod");
      const RunResult denied = run_program("updinfo", {"-t", file}, {.uid = NOBODY_UID});
      EXPECT_NE(denied.err.find("Permission denied"), std::string::npos)
          << "the user the list shuts out reads the file: " << denied.err;
    }
  }
}

// Runs `act` once as the unprivileged user; whether it returned true.
bool as_nobody(const std::function<bool()>& act) {
  const pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY_GID) != 0 || setuid(NOBODY_UID) != 0) {
      _exit(2);
    }
    _exit(act() ? 0 : 1);
  }
  int status = 0;
  check(waitpid(pid, &status, 0) == pid, "waitpid");
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) throw std::runtime_error("as nobody");
  return WEXITSTATUS(status) == 0;
}

bool nobody_opens(const std::string& path, int flags) {
  return as_nobody([&] {
    const int fd = open(path.c_str(), flags | O_NONBLOCK);
    return fd >= 0 && close(fd) == 0;
  });
}

// The default access list {owner rwx, user 65534 rwx, group r-x, mask rwx, others r-x}, which
// every file made in the directory inherits, as the kernel stores it.
std::string default_list_granting_nobody() {
  std::string bytes = acl_denying_nobody();
  const auto perm = [&](std::size_t entry, char p) { bytes[4 + 8 * entry + 2] = p; };
  perm(0, 7);
  perm(1, 7);
  perm(2, 5);
  perm(3, 7);
  perm(4, 5);
  return bytes;
}

// The owner of the directories root works in gives them a default access list that grants
// themselves everything. What root's runs leave carries exactly FILE's access list, or none when
// FILE has none, so its mode alone says who may read or write it; and "temp.xxx", while it holds
// content, is readable by no one FILE did not allow.
TEST(Hostile, InheritedAccessListGrantsNothing) {
  if (!running_as_root()) GTEST_SKIP() << "attacking as another user needs root";
  const std::string granting = default_list_granting_nobody();
  const struct {
    const char* what;
    mode_t mode;
    bool own_list;  // FILE has the list denying nobody
    int attempt;    // what nobody tries on the result, and must not be able to do
  } cases[] = {
      {"a private file, 0640", 0640, false, O_RDONLY},
      {"a script, 0775", 0775, false, O_WRONLY},
      {"a file with a list of its own denying nobody, 0644", 0644, true, O_RDONLY},
  };
  for (const auto& c : cases) {
    for (const Program& p : programs()) {
      SCOPED_TRACE(std::string(c.what) + ", " + p.name);
      ScratchDir scratch;
      check(chmod(scratch.path().c_str(), 0755) == 0, "chmod");
      const std::string theirs = scratch / "theirs", work = scratch / "work";
      for (const std::string& d : {theirs, work}) {
        check(mkdir(d.c_str(), 0755) == 0, "mkdir");
        lchown_unprivileged(d);
      }
      bool refused = false;
      for (const std::string& d : {theirs, work}) {
        refused = refused || !as_nobody([&] {
                    return setxattr(d.c_str(), "system.posix_acl_default", granting.data(),
                                    granting.size(), 0) == 0;
                  });
      }
      if (refused) GTEST_SKIP() << "the file system of the scratch directory keeps no access lists";
      const std::string file = theirs + "/" + NAME, temp = work + "/" + TEMP_XXX;
      const std::string plain = random_bytes(70000, 13);
      // Made by root, mode set as given, so that the inherited list does not come with it.
      write_file(scratch / NAME, before(p, plain));
      check(rename((scratch / NAME).c_str(), file.c_str()) == 0, "rename");
      check(chmod(file.c_str(), c.mode) == 0, "chmod");
      const std::string own = acl_denying_nobody();
      if (c.own_list) {
        check(setxattr(file.c_str(), "system.posix_acl_access", own.data(), own.size(), 0) == 0,
              "setxattr");
      }
      ASSERT_FALSE(nobody_opens(file, c.attempt)) << "the setup lets nobody in already";
      const RunResult r = run_program(p.name, arguments(p, file), {.cwd = work});
      EXPECT_EQ(r.exit_code, 0) << r.console;
      EXPECT_TRUE(read_file(file) == after(p, plain));
      EXPECT_EQ(file_mode(file), c.mode);
      EXPECT_EQ(attribute(file, "system.posix_acl_access"),
                c.own_list ? own : "(none: " + std::string(std::strerror(ENODATA)) + ")");
      EXPECT_FALSE(nobody_opens(file, c.attempt)) << "the inherited list lets nobody in";
      if (!p.receiver) continue;
      // A damaged update leaves its restored content in "temp.xxx".
      std::string damaged = before(p, plain);
      damaged[100] ^= 1;
      write_file(scratch / NAME, damaged);
      check(rename((scratch / NAME).c_str(), file.c_str()) == 0, "rename");
      check(chmod(file.c_str(), c.mode) == 0, "chmod");
      const RunResult d = run_program(p.name, arguments(p, file), {.cwd = work});
      EXPECT_EQ(d.exit_code, 0);
      ASSERT_TRUE(exists(temp));
      EXPECT_FALSE(nobody_opens(temp, O_RDONLY)) << "nobody reads the restored content";
    }
  }
}

// Runs `body` in a thread of its own, in a mount namespace of its own with an empty file system
// over /proc; the programs it starts inherit it. False, with the reason, when none can be made.
bool without_proc(const std::function<void()>& body, std::string* why) {
  bool made = false;
  std::thread t([&] {
    if (unshare(CLONE_FS | CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0) {
      *why = std::strerror(errno);
      return;
    }
    made = true;
    body();
  });
  t.join();
  return made;
}

// Whether the file at `path` was opened since `watch` began to watch it.
bool opened(int watch) {
  char events[4096];
  return read(watch, events, sizeof events) > 0;
}

// Just after a program has examined FILE and before it opens it for reading, the directory's
// owner puts a FIFO or a link to a device in its place. The file examined is reopened only as
// itself, through /proc, never by its name: with /proc the run goes on with that file (and,
// finding the name changed, replaces nothing); without /proc FILE is refused, status 1 (updinfo:
// unreadable), nothing changed. The FIFO and the device are never opened.
TEST(Hostile, ReopenOpensNothingButTheFileExamined) {
#ifdef UPD_SANITIZE
  // The sanitizers' runtime needs /proc at exit: without it, it ends every run with status 1.
  constexpr int unreadable_without_proc = 1;
#else
  constexpr int unreadable_without_proc = 2;
#endif
  if (!running_as_root()) GTEST_SKIP() << "a mount namespace and another user need root";
  ScratchDir scratch;
  check(chmod(scratch.path().c_str(), 0755) == 0, "chmod");
  const std::string work = scratch / "work", device = scratch / "null";
  check(mkdir(work.c_str(), 0755) == 0, "mkdir");
  check(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0, "mknod");
  const int can = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (can < 0) GTEST_SKIP() << "no device opens on the scratch directory's file system";
  close(can);
  std::vector<Program> subjects = programs();
  subjects.push_back({.name = "updinfo", .args = {"-t"}});
  const std::string plain = random_bytes(70000, 14);
  int round = 0;
  const auto attack_each = [&](bool proc) {
    for (const bool link : {false, true}) {
      for (const Program& p : subjects) {
        SCOPED_TRACE(std::string(proc ? "with" : "without") + " /proc, " +
                     (link ? "a link to a device, " : "a FIFO, ") + p.name);
        const std::string theirs = scratch / ("theirs" + std::to_string(++round));
        check(mkdir(theirs.c_str(), 0755) == 0, "mkdir");
        lchown_unprivileged(theirs);
        const std::string file = theirs + "/" + NAME, planted = theirs + "/planted";
        const std::string content =
            p.name == "updinfo" ? before(program("updrecv"), plain) : before(p, plain);
        write_file(file, content);
        ASSERT_TRUE(as_nobody([&] {
          return link ? symlink(device.c_str(), planted.c_str()) == 0
                      : mkfifo(planted.c_str(), 0644) == 0;
        }));
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        check(watch >= 0, "inotify_init1");
        check(inotify_add_watch(watch, (link ? device : planted).c_str(), IN_OPEN) >= 0,
              "inotify_add_watch");
        const RunResult r =
            run_program(p.name, arguments(p, file),
                        {.cwd = work,
                         .terminal = false,
                         .env = {{"LD_PRELOAD", UPD_HOLD_PRELOADS},
                                 {"UPD_HOLD_EXCHANGE", file},
                                 {"UPD_HOLD_EXCHANGE_WITH", planted},
                                 {"UPD_HOLD_EXCHANGE_AS",
                                  std::to_string(NOBODY_UID) + ":" + std::to_string(NOBODY_GID)}}});
        EXPECT_FALSE(opened(watch)) << (link ? "the device" : "the FIFO") << " was opened";
        close(watch);
        EXPECT_EQ(r.term_signal, 0);
        ASSERT_FALSE(S_ISREG(lstat_of(file).st_mode)) << "the hold point did not fire";
        EXPECT_TRUE(read_file(planted) == content) << "the file examined changed";
        EXPECT_EQ(entries_of(theirs), (std::vector<std::string>{"planted", NAME}));
        if (p.receiver && proc && exists(work + "/" + TEMP_XXX)) {
          // Verified, but not installed: FILE's name no longer leads to the file examined.
          EXPECT_TRUE(read_file(work + "/" + TEMP_XXX) == plain);
          std::remove((work + "/" + TEMP_XXX).c_str());
        }
        EXPECT_EQ(entries_of(work), std::vector<std::string>{});
        EXPECT_EQ(r.out, "");
        if (p.name == "updinfo") {
          EXPECT_EQ(r.exit_code, proc ? 0 : unreadable_without_proc) << r.err;
          EXPECT_EQ(r.err.find(": unreadable: ") != std::string::npos, !proc) << r.err;
        } else {
          EXPECT_EQ(r.exit_code, 1);
        }
      }
    }
  };
  attack_each(true);
  std::string why;
  if (!without_proc([&] { attack_each(false); }, &why)) {
    GTEST_SKIP() << "no mount namespace without /proc can be made here: " << why;
  }
}

// A line appended to the file while its wrapped form is being flushed would go into the old file
// and be lost with it: the run fails as a failed read instead, and the file stays with the line.
TEST(Hostile, FileThatChangesWhileWrappedIsNotReplaced) {
  for (const Program& p : programs()) {
    if (p.receiver) continue;
    SCOPED_TRACE(p.name);
    ScratchDir dir;
    const std::string plain = random_bytes(100000, 7);
    write_file(dir / NAME, plain);
    const RunResult r =
        run_program(p.name, arguments(p, NAME),
                    {.cwd = dir.path(),
                     .env = {{"LD_PRELOAD", UPD_HOLD_PRELOADS}, {"UPD_HOLD_APPEND", dir / NAME}}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.console, INPUT_FAILED);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir / NAME) ==
                plain + "a line appended while the file was being wrapped\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{NAME});
  }
}

// An intact file of the extended form given to the receiver is kept: it is the one copy of a good
// file, merely given to the wrong program. Damaged, it is discarded like any damaged update.
TEST(Hostile, IntactExtendedFileKeptByTheReceiver) {
  const std::string plain = random_bytes(200000, 8);
  std::string extended = after(program("updencx"), plain);
  std::string damaged = extended;
  damaged[91 + 5000] ^= 1;
  const struct {
    const char* what;
    std::string content;
    bool kept;
  } cases[] = {{"intact", extended, true},
               {"damaged body", damaged, false},
               {"cut short", extended.substr(0, extended.size() - 1), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file(dir / NAME, c.content);
    const RunResult r = run_program("updrecv", {NAME}, {.cwd = dir.path()});
    EXPECT_EQ(r.out + r.err + r.console, "");
    if (c.kept) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(read_file(dir / NAME) == c.content);
      EXPECT_EQ(dir.entries(), std::vector<std::string>{NAME});
    } else {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_FALSE(exists(dir / NAME));
      EXPECT_TRUE(exists(dir / TEMP_XXX));
    }
  }
}

// A file whose absolute path is 4,090 characters long, near the system's limit for one path: the
// temporary file's path would pass it, its name relative to the directory does not.
TEST(Hostile, AbsolutePathNearTheLimit) {
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    ScratchDir dir;
    std::string path = dir.path();
    const std::size_t wanted = 4090 - 1 - NAME.size();
    while (path.size() < wanted) {
      const std::size_t room = wanted - path.size() - 1;  // less the separator
      path.push_back('/');
      path.append(std::min<std::size_t>(room, 200), 'd');
      check(mkdir(path.c_str(), 0755) == 0, "mkdir");
    }
    const std::string file = path + "/" + NAME;
    ASSERT_EQ(file.size(), 4090u);
    const std::string plain = random_bytes(5000, 9);
    write_file(file, before(p, plain));
    const RunResult r = run_program(p.name, arguments(p, file), {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 0) << r.console;
    EXPECT_TRUE(read_file(file) == after(p, plain));
    EXPECT_EQ(entries_of(path), std::vector<std::string>{NAME});
    EXPECT_FALSE(exists(dir / TEMP_XXX));
  }
}

// The file's directory renamed while the run works in it, then an interrupt: the cleanup still
// finds its temporary file, wherever the directory now is.
TEST(Hostile, DirectoryRenamedMidRunLeavesNothing) {
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    ScratchDir dir;
    const std::string from = dir / "in", to = dir / "moved", cwd = dir / "cwd";
    check(mkdir(from.c_str(), 0755) == 0 && mkdir(cwd.c_str(), 0755) == 0, "mkdir");
    const std::string plain = random_bytes(1 << 20, 10);
    write_file(from + "/" + NAME, before(p, plain));
    const RunResult r = run_program(p.name, arguments(p, from + "/" + NAME),
                                    {.cwd = cwd,
                                     .env = {{"LD_PRELOAD", UPD_HOLD_PRELOADS},
                                             {"UPD_HOLD_MOVE_FROM", from},
                                             {"UPD_HOLD_MOVE_TO", to},
                                             {"UPD_HOLD_SIGNAL", std::to_string(SIGTERM)},
                                             {"UPD_HOLD_SIGNAL_AT", "sync"}}});
    EXPECT_EQ(r.term_signal, SIGTERM);
    ASSERT_FALSE(exists(from)) << "the hold point did not fire";
    EXPECT_EQ(entries_of(to), std::vector<std::string>{NAME});
    EXPECT_TRUE(read_file(to + "/" + NAME) == before(p, plain));
    EXPECT_EQ(entries_of(cwd), std::vector<std::string>{});
  }
}

// Runs `step` as the unprivileged user in a process of its own and waits for it; false when it
// failed (threw) or could not drop to that user.
bool as_nobody(const std::function<void()>& step) {
  const pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY_GID) != 0 || setuid(NOBODY_UID) != 0) {
      _exit(2);
    }
    try {
      step();
    } catch (const std::exception& e) {
      std::cerr << "as nobody: " << e.what() << "\n";
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  check(waitpid(pid, &status, 0) == pid, "waitpid");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether the process `pid`, which no one has waited for yet, has ended.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z';
}

// Runs `name` with the hold preload, which stops the run at the moment `at` (see hold_preload.cc);
// there `attack` is done, then the run goes on. Waits only while the run is alive.
RunResult run_paused(const std::string& name, const std::vector<std::string>& args,
                     RunOptions options, const char* at, const std::function<void()>& attack) {
  ScratchDir hold;
  const std::string mark = hold / "paused";
  options.env.push_back({"LD_PRELOAD", UPD_HOLD_PRELOADS});
  options.env.push_back({"UPD_HOLD_PAUSE", mark});
  options.env.push_back({"UPD_HOLD_PAUSE_AT", at});
  Child c = start_program(name, args, options);
  bool paused = false;
  while (!(paused = exists(mark)) && !has_ended(c.handles().pid)) usleep(200);
  EXPECT_TRUE(paused) << "the hold point did not fire";
  if (paused) {
    attack();
    std::remove(mark.c_str());
  }
  return finish(c);
}

// The hidden name beside `file` in `dir` through which the receiver installs.
std::string hidden_name(const std::string& dir, const std::string& file) {
  for (const std::string& e : entries_of(dir)) {
    if (is_wrapper_temp(e, file)) return e;
  }
  throw std::runtime_error("no hidden name beside " + file);
}

// A run that cannot install after its verified content got its hidden name beside FILE, in a
// directory of FILE's owner: the owner swaps that name for a file of their own. What the run
// then keeps under "temp.xxx" in its private current directory is the file it verified and
// holds, and its own (never the owner's, nor one the owner could have written); the owner's file
// under the hidden name is theirs and stays.
TEST(Hostile, KeptContentIsTheFileTheRunHolds) {
  if (!running_as_root()) GTEST_SKIP() << "racing as another user needs root";
  const Program& p = program("updrecv");
  const std::string plain = random_bytes(3 << 20, 11);
  const std::string wrapped = before(p, plain);
  const struct {
    const char* what;
    bool owner_is_nobody;
    bool touch;         // FILE touched at the last look: it changed
    bool rename_fails;  // the rename over FILE fails
  } cases[] = {{"the hidden name swapped", true, false, false},
               {"FILE touched", true, true, false},
               {"the rename fails", true, false, true},
               {"root's own FILE, the rename fails", false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    check(chmod(scratch.path().c_str(), 0755) == 0, "chmod");
    const std::string service = scratch / "service", home = scratch / "private";
    check(mkdir(service.c_str(), 0755) == 0 && mkdir(home.c_str(), 0700) == 0, "mkdir");
    const std::string file = service + "/" + NAME;
    write_file(file, wrapped);
    if (c.owner_is_nobody) {
      lchown_unprivileged(service);
      lchown_unprivileged(file);
    }
    std::string hidden;
    RunOptions options{.cwd = home, .terminal = false};
    if (c.rename_fails) options.env.push_back({"UPD_HOLD_RENAME_ERROR", std::to_string(EIO)});
    const RunResult r = run_paused(p.name, {file}, options, "sync", [&] {
      hidden = hidden_name(service, NAME);
      if (!c.owner_is_nobody) return;  // the owner is root: no one else may touch it
      EXPECT_TRUE(as_nobody([&] {
        check(rename((service + "/" + hidden).c_str(), (service + "/stolen").c_str()) == 0,
              "rename");
        write_file(service + "/" + hidden, "nobody's own content\n");
        if (c.touch) check(utimensat(AT_FDCWD, file.c_str(), nullptr, 0) == 0, "utimensat");
      }));
    });
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(file) == wrapped) << "the update is not as it was";
    struct stat kept {};
    const bool has_temp = lstat((home + "/" + TEMP_XXX).c_str(), &kept) == 0;
    if (has_temp) {
      EXPECT_TRUE(S_ISREG(kept.st_mode));
      EXPECT_EQ(kept.st_uid, 0u) << "temp.xxx is another user's file";
      EXPECT_EQ(kept.st_mode & 022, 0u) << "temp.xxx is open to others' writes";
      EXPECT_TRUE(read_file(home + "/" + TEMP_XXX) == plain) << "not the verified content";
    }
    if (c.owner_is_nobody) {
      if (has_temp && !hidden.empty()) {
        EXPECT_NE(kept.st_ino, lstat_of(service + "/" + hidden).st_ino)
            << "temp.xxx is the owner's file";
      }
      EXPECT_TRUE(exists(service + "/" + hidden) &&
                  read_file(service + "/" + hidden) == "nobody's own content\n")
          << "the owner's file under the hidden name was removed";
    } else {
      EXPECT_TRUE(has_temp) << "the verified content was not kept";
      EXPECT_EQ(entries_of(service), std::vector<std::string>{NAME});
    }
  }
}

// What another user leaves under the name "temp.xxx" in a shared current directory, if it is not
// a regular file, is theirs: the run leaves it as it is and keeps the update, status 1.
TEST(Hostile, TempNameThatIsNotARegularFileStays) {
  if (!running_as_root()) GTEST_SKIP() << "planting another user's entries needs root";
  const Program& p = program("updrecv");
  ScratchDir scratch;
  const auto dirs = shared_and_system(scratch);
  const std::string &shared = dirs.first, &system = dirs.second;
  const std::string file = system + "/" + NAME, secret = system + "/secret";
  write_file(secret, "root's secret\n");
  const std::string wrapped = before(p, random_bytes(70000, 12));
  const std::string temp = shared + "/" + TEMP_XXX;
  const struct {
    const char* what;
    std::function<bool()> make;
  } cases[] = {
      {"a FIFO", [&] { return mkfifo(temp.c_str(), 0666) == 0; }},
      {"a symbolic link to a root file",
       [&] { return symlink(secret.c_str(), temp.c_str()) == 0; }},
      {"a dangling symbolic link", [&] { return symlink("nowhere", temp.c_str()) == 0; }},
      {"a socket",
       [&] {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         if (temp.size() >= sizeof addr.sun_path) return false;
         std::strcpy(addr.sun_path, temp.c_str());
         const bool made = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
         close(s);
         return made;
       }},
      {"a directory", [&] { return mkdir(temp.c_str(), 0755) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.make()) {
      std::cout << c.what << ": cannot be made here (" << std::strerror(errno) << "), left out\n";
      continue;
    }
    lchown_unprivileged(temp);
    write_file(file, wrapped);
    const struct stat was = lstat_of(temp);
    const RunResult r = run_program(p.name, {file}, {.cwd = shared, .terminal = false});
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(file) == wrapped) << "the update is not as it was";
    const struct stat now = lstat_of(temp);  // throws when it is gone
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_mode & S_IFMT, was.st_mode & S_IFMT);
    EXPECT_EQ(now.st_uid, NOBODY_UID);
    EXPECT_EQ(read_file(secret), "root's secret\n");
    EXPECT_EQ(entries_of(shared), std::vector<std::string>{TEMP_XXX});
    if (S_ISDIR(now.st_mode)) {
      rmdir(temp.c_str());
    } else {
      unlink(temp.c_str());
    }
  }
}

// FILE rewritten in place while the receiver reads it (same file, same length), with another
// intact update, as a transfer sent again does: what was read is a mix that fails the check, but
// FILE is no damaged update. It is kept, status 1, and "temp.xxx" goes.
TEST(Hostile, UpdateRewrittenWhileReceivedIsKept) {
  if (!running_as_root()) GTEST_SKIP() << "racing as another user needs root";
  const Program& p = program("updrecv");
  ScratchDir scratch;
  check(chmod(scratch.path().c_str(), 0755) == 0, "chmod");
  const std::string inbox = scratch / "inbox", cwd = scratch / "cwd";
  check(mkdir(inbox.c_str(), 0755) == 0 && mkdir(cwd.c_str(), 0700) == 0, "mkdir");
  lchown_unprivileged(inbox);
  const std::string file = inbox + "/" + NAME;
  const std::string first = before(p, random_bytes(3 << 20, 13));
  const std::string second = before(p, random_bytes(3 << 20, 14));
  write_file(file, first);
  lchown_unprivileged(file);
  // Written long ago, as a file that arrived earlier was.
  const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  check(utimensat(AT_FDCWD, file.c_str(), long_ago, 0) == 0, "utimensat");
  const RunResult r = run_paused(p.name, {file}, {.cwd = cwd, .terminal = false}, "read", [&] {
    EXPECT_TRUE(as_nobody([&] {
      const int fd = open(file.c_str(), O_WRONLY);
      check(fd >= 0, "open");
      check(pwrite(fd, second.data(), second.size(), 0) == static_cast<ssize_t>(second.size()),
            "pwrite");
      close(fd);
    }));
  });
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(exists(file)) << "the rewritten update was deleted";
  EXPECT_TRUE(read_file(file) == second);
  EXPECT_EQ(entries_of(cwd), std::vector<std::string>{});
}

// Another user takes the receivers' lock on root's current directory, which they may read but not
// write, and keeps it: root's run waits for a bounded time only (its tries of the lock run
// through at once here), then ends with status 1, the update kept and nothing made.
TEST(Hostile, ReceiversLockHeldByAnotherUser) {
  if (!running_as_root()) GTEST_SKIP() << "racing as another user needs root";
  const Program& p = program("updrecv");
  ScratchDir scratch;
  check(chmod(scratch.path().c_str(), 0755) == 0, "chmod");
  const std::string spool = scratch / "spool", file = scratch / NAME;
  check(mkdir(spool.c_str(), 0755) == 0, "mkdir");
  const std::string wrapped = before(p, random_bytes(5000, 15));
  write_file(file, wrapped);
  int ready[2];
  check(pipe(ready) == 0, "pipe");
  const pid_t holder = fork();
  check(holder >= 0, "fork");
  if (holder == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY_GID) != 0 || setuid(NOBODY_UID) != 0) _exit(1);
    const int fd = open(spool.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    sleep(60);
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  const bool held = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (held) {
    Child c =
        start_program(p.name, {file},
                      {.cwd = spool,
                       .terminal = false,
                       .env = {{"LD_PRELOAD", UPD_HOLD_PRELOADS}, {"UPD_HOLD_NO_SLEEP", "1"}}});
    // Its tries take no time at all: a run still waiting after this long waits without end.
    bool ended = false;
    for (int i = 0; i < 300 && !(ended = has_ended(c.handles().pid)); ++i) usleep(100000);
    if (!ended) kill(c.handles().pid, SIGKILL);
    const RunResult r = finish(c);
    EXPECT_TRUE(ended) << "the run waited for the other user's lock without end";
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_TRUE(held) << "nobody could not take the lock";
  EXPECT_TRUE(read_file(file) == wrapped);
  EXPECT_EQ(entries_of(spool), std::vector<std::string>{});
}

}  // namespace
}  // namespace upd::test
