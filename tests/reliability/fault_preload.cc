// LD_PRELOAD library that counts and fails chosen file-system calls of a program under test.
//
// Loaded in front of libfiu's POSIX preload (LD_PRELOAD="this.so fiu_posix_preload.so"). libfiu
// fails open, read, write, fsync, close, rename, unlink and their relatives; this library adds
// the calls that preload leaves out (lseek, fstat, lstat, fcntl, fchmod, fchown, flock, the *at
// family, the extended-attribute calls, mkstemp, preadv2 and pwritev2, statx), and for every call
// notes its target so a report can say which file a failure hit. Which call fails is decided by a
// libfiu external callback, one per planned failpoint.
//
// UPD_FAULT_PLAN: failpoints separated by ';', each "NAME" (count its calls only),
//   "NAME@N=ERRNO" (fail the Nth call only) or "NAME@N+=ERRNO" (fail the Nth and every later one).
// UPD_FAULT_REPORT: a file this library appends to: "fired NAME N ERRNO TARGET" when it fails a
// call,
//   "calls NAME COUNT" per planned failpoint at exit. It writes with raw system calls, so the
//   report neither counts as the program's I/O nor fails with it.
#include <dlfcn.h>
#include <fcntl.h>
#include <fiu-control.h>
#include <fiu.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/reliability/preload.h"

namespace {

using upd::preload::mode_argument;
using upd::preload::next;

// Plain data only: the table must be filled by start(), never reset by a C++ initializer that
// might run after it.
struct Plan {
  char name[64];
  long at;  // 0: count only
  bool onward;
  int error;
  long calls;
};

constexpr int MAX_PLANS = 48;
Plan plans[MAX_PLANS];
int plan_count = 0;
char report_path[4096];

// The target of the call in progress: a path as given (relative to `current_dir` when that is a
// descriptor), or a descriptor.
const char* current_path = nullptr;
int current_dir = AT_FDCWD;
int current_fd = -1;

void raw_append(const char* text) { upd::preload::raw_append(report_path, text); }

// What /proc says descriptor `fd` is: a path, or "pipe:[...]".
void describe_fd(int fd, char* out, std::size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  long n = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

// The current target as an absolute path, or what /proc says a descriptor is. A path into
// /proc/self/fd names the file open there.
void describe_target(char* out, std::size_t size) {
  out[0] = '\0';
  if (current_path != nullptr) {
    static const char proc[] = "/proc/self/fd/";
    if (strncmp(current_path, proc, sizeof proc - 1) == 0) {
      describe_fd(atoi(current_path + sizeof proc - 1), out, size);
    } else if (current_path[0] == '/') {
      snprintf(out, size, "%s", current_path);
    } else {
      char dir[2048];
      if (current_dir == AT_FDCWD) {
        if (syscall(SYS_getcwd, dir, sizeof dir) < 0) dir[0] = '\0';
      } else {
        describe_fd(current_dir, dir, sizeof dir);
      }
      const bool itself = current_path[0] == '\0' || strcmp(current_path, ".") == 0;
      snprintf(out, size, "%s%s%s", dir, itself ? "" : "/", itself ? "" : current_path);
    }
    return;
  }
  if (current_fd >= 0) describe_fd(current_fd, out, size);
}

int decide(const char* name, int* /*failnum*/, void** /*failinfo*/, unsigned* /*flags*/) {
  for (int i = 0; i < plan_count; ++i) {
    Plan& p = plans[i];
    if (strcmp(p.name, name) != 0) continue;
    long n = ++p.calls;
    if (p.at == 0 || n < p.at || (n > p.at && !p.onward)) return 0;
    char target[4096];
    describe_target(target, sizeof target);
    char line[4400];
    snprintf(line, sizeof line, "fired %s %ld %d %s\n", p.name, n, p.error, target);
    raw_append(line);
    return 1;
  }
  return 0;
}

// "NAME", "NAME@N=ERRNO" or "NAME@N+=ERRNO".
bool parse_plan(const char* text, Plan* p) {
  const char* at = strchr(text, '@');
  std::size_t len = at != nullptr ? static_cast<std::size_t>(at - text) : strlen(text);
  if (len == 0 || len >= sizeof p->name) return false;
  memcpy(p->name, text, len);
  p->name[len] = '\0';
  if (at == nullptr) return true;
  char* end = nullptr;
  p->at = strtol(at + 1, &end, 10);
  if (p->at <= 0) return false;
  if (*end == '+') {
    p->onward = true;
    ++end;
  }
  if (*end != '=') return false;
  p->error = static_cast<int>(strtol(end + 1, &end, 10));
  return *end == '\0';
}

__attribute__((constructor)) void start() {
  const char* report = getenv("UPD_FAULT_REPORT");
  if (report != nullptr) snprintf(report_path, sizeof report_path, "%s", report);
  const char* plan = getenv("UPD_FAULT_PLAN");
  if (plan == nullptr) return;
  fiu_init(0);
  char copy[8192];
  snprintf(copy, sizeof copy, "%s", plan);
  char* save = nullptr;
  for (char* item = strtok_r(copy, ";", &save); item != nullptr && plan_count < MAX_PLANS;
       item = strtok_r(nullptr, ";", &save)) {
    Plan& p = plans[plan_count];
    if (!parse_plan(item, &p)) {
      raw_append("error bad plan item\n");
      continue;
    }
    ++plan_count;
    void* info = reinterpret_cast<void*>(static_cast<std::intptr_t>(p.error != 0 ? p.error : EIO));
    if (fiu_enable_external(p.name, 1, info, 0, decide) != 0) raw_append("error fiu_enable\n");
  }
}

__attribute__((destructor)) void stop() {
  for (int i = 0; i < plan_count; ++i) {
    char line[128];
    snprintf(line, sizeof line, "calls %.63s %ld\n", plans[i].name, plans[i].calls);
    raw_append(line);
  }
}

void on_path(const char* path, int dir = AT_FDCWD) {
  current_path = path;
  current_dir = dir;
  current_fd = -1;
}

void on_fd(int fd) {
  current_path = nullptr;
  current_fd = fd;
}

// Fails the call in this library when the failpoint says so, with the planned errno.
bool fails_here(const char* point) {
  if (fiu_fail(point) == 0) return false;
  errno = static_cast<int>(reinterpret_cast<std::intptr_t>(fiu_failinfo()));
  return true;
}

}  // namespace

extern "C" {

// Calls libfiu fails: note the target, then hand over to libfiu's wrapper.

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(const char*, int, ...)>("open");
  on_path(path);
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  on_path(path);
  return real(path, flags, mode);
}

ssize_t read(int fd, void* buf, size_t count) {
  static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  on_fd(fd);
  return real(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  on_fd(fd);
  return real(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  on_fd(fd);
  return real(fd, buf, count, offset);
}

// Whether `fd` is open for direct I/O, asked without a call this library counts.
bool direct(int fd) { return (syscall(SYS_fcntl, fd, F_GETFL) & O_DIRECT) != 0; }

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  on_fd(fd);
  // A direct write refused as a misaligned one is; libfiu's own failpoint covers every pwrite.
  if (direct(fd) && fails_here("upd/io/pwrite/direct")) return -1;
  return real(fd, buf, count, offset);
}

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  on_fd(fd);
  return real(fd);
}

int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  on_fd(fd);
  return real(fd);
}

int ftruncate(int fd, off_t length) {
  static auto real = next<int (*)(int, off_t)>("ftruncate");
  on_fd(fd);
  return real(fd, length);
}

int close(int fd) {
  static auto real = next<int (*)(int)>("close");
  on_fd(fd);
  return real(fd);
}

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  on_path(from);
  return real(from, to);
}

int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  on_path(path);
  return real(path);
}

// Calls libfiu leaves alone: failed here.

off_t lseek(int fd, off_t offset, int whence) {
  static auto real = next<off_t (*)(int, off_t, int)>("lseek");
  on_fd(fd);
  if (fails_here("upd/io/lseek")) return -1;
  return real(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  static auto real = next<off64_t (*)(int, off64_t, int)>("lseek64");
  on_fd(fd);
  if (fails_here("upd/io/lseek")) return -1;
  return real(fd, offset, whence);
}

int fstat(int fd, struct stat* st) {
  static auto real = next<int (*)(int, struct stat*)>("fstat");
  on_fd(fd);
  if (fails_here("upd/io/fstat")) return -1;
  return real(fd, st);
}

int fstat64(int fd, struct stat64* st) {
  static auto real = next<int (*)(int, struct stat64*)>("fstat64");
  on_fd(fd);
  if (fails_here("upd/io/fstat")) return -1;
  return real(fd, st);
}

int lstat(const char* path, struct stat* st) {
  static auto real = next<int (*)(const char*, struct stat*)>("lstat");
  on_path(path);
  if (fails_here("upd/io/lstat")) return -1;
  return real(path, st);
}

int lstat64(const char* path, struct stat64* st) {
  static auto real = next<int (*)(const char*, struct stat64*)>("lstat64");
  on_path(path);
  if (fails_here("upd/io/lstat")) return -1;
  return real(path, st);
}

// Every command passes its argument in one register, whatever its type.
int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static auto real = next<int (*)(int, int, ...)>("fcntl");
  on_fd(fd);
  if (fails_here("upd/io/fcntl")) return -1;
  // Turning direct I/O on, as a file system without it refuses.
  const bool direct = cmd == F_SETFL && (reinterpret_cast<std::intptr_t>(arg) & O_DIRECT) != 0;
  if (direct && fails_here("upd/io/fcntl/direct")) return -1;
  return real(fd, cmd, arg);
}

int fchmod(int fd, mode_t mode) {
  static auto real = next<int (*)(int, mode_t)>("fchmod");
  on_fd(fd);
  if (fails_here("upd/io/fchmod")) return -1;
  return real(fd, mode);
}

int fchown(int fd, uid_t uid, gid_t gid) {
  static auto real = next<int (*)(int, uid_t, gid_t)>("fchown");
  on_fd(fd);
  if (fails_here("upd/io/fchown")) return -1;
  return real(fd, uid, gid);
}

int flock(int fd, int operation) {
  static auto real = next<int (*)(int, int)>("flock");
  on_fd(fd);
  if (fails_here("upd/io/flock")) return -1;
  return real(fd, operation);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  on_path(path, dirfd);
  if (fails_here("upd/io/openat")) return -1;
  return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  on_path(path, dirfd);
  if (fails_here("upd/io/openat")) return -1;
  return real(dirfd, path, flags, mode);
}

int renameat(int olddirfd, const char* from, int newdirfd, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  on_path(from, olddirfd);
  if (fails_here("upd/io/renameat")) return -1;
  return real(olddirfd, from, newdirfd, to);
}

int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  on_path(from, olddirfd);
  if (fails_here("upd/io/renameat")) return -1;
  return real(olddirfd, from, newdirfd, to, flags);
}

int unlinkat(int dirfd, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  on_path(path, dirfd);
  if (fails_here("upd/io/unlinkat")) return -1;
  return real(dirfd, path, flags);
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  static auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  on_path(path, dirfd);
  if (fails_here("upd/io/fstatat")) return -1;
  return real(dirfd, path, st, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  static auto real = next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  on_path(path, dirfd);
  if (fails_here("upd/io/fstatat")) return -1;
  return real(dirfd, path, st, flags);
}

// The target is the file being linked: the one open as "/proc/self/fd/N", or N itself.
int linkat(int olddirfd, const char* from, int newdirfd, const char* to, int flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  on_path(from, olddirfd);
  if (fails_here("upd/io/linkat")) return -1;
  return real(olddirfd, from, newdirfd, to, flags);
}

ssize_t flistxattr(int fd, char* list, size_t size) {
  static auto real = next<ssize_t (*)(int, char*, size_t)>("flistxattr");
  on_fd(fd);
  if (fails_here("upd/io/flistxattr")) return -1;
  return real(fd, list, size);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  static auto real = next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  on_fd(fd);
  if (fails_here("upd/io/fsetxattr")) return -1;
  return real(fd, name, value, size, flags);
}

// A read that may not wait says, with EAGAIN, that the data is not in the page cache.
bool uncached_here(int flags) {
  return (flags & RWF_NOWAIT) != 0 && fails_here("upd/io/preadv2/nowait");
}

ssize_t preadv2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  static auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t, int)>("preadv2");
  on_fd(fd);
  if (fails_here("upd/io/preadv2") || uncached_here(flags)) return -1;
  return real(fd, iov, count, offset, flags);
}

ssize_t preadv64v2(int fd, const struct iovec* iov, int count, off64_t offset, int flags) {
  static auto real = next<ssize_t (*)(int, const struct iovec*, int, off64_t, int)>("preadv64v2");
  on_fd(fd);
  if (fails_here("upd/io/preadv2") || uncached_here(flags)) return -1;
  return real(fd, iov, count, offset, flags);
}

ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  static auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t, int)>("pwritev2");
  on_fd(fd);
  if (fails_here("upd/io/pwritev2")) return -1;
  return real(fd, iov, count, offset, flags);
}

ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off64_t offset, int flags) {
  static auto real = next<ssize_t (*)(int, const struct iovec*, int, off64_t, int)>("pwritev64v2");
  on_fd(fd);
  if (fails_here("upd/io/pwritev2")) return -1;
  return real(fd, iov, count, offset, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* out) {
  static auto real = next<int (*)(int, const char*, int, unsigned, struct statx*)>("statx");
  on_path(path, dirfd);
  if (fails_here("upd/io/statx")) return -1;
  return real(dirfd, path, flags, mask, out);
}

int mkstemp(char* templ) {
  static auto real = next<int (*)(char*)>("mkstemp");
  on_path(templ);
  if (fails_here("upd/io/mkstemp")) return -1;
  return real(templ);
}

int mkostemp(char* templ, int flags) {
  static auto real = next<int (*)(char*, int)>("mkostemp");
  on_path(templ);
  if (fails_here("upd/io/mkstemp")) return -1;
  return real(templ, flags);
}

}  // extern "C"
