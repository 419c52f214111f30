// LD_PRELOAD library that records the calls of a program that change files or make them durable,
// for the crash-state checker to rebuild every state a power cut could leave.
//
// UPD_TRACE: the trace file, one call a line, fields separated by tabs:
//   open FD DEV:INO f|d CREATED MODE PATH   a regular file or directory opened (CREATED 1: made;
//                                           an O_TRUNC of an existing file follows as a trunc)
//   write FD OFFSET LENGTH                  the LENGTH bytes written follow in UPD_TRACE.data
//                                           (one a piece for pwritev, pwritev2)
//   trunc FD SIZE | fsync FD | fdatasync FD | chmod FD MODE | chown FD UID GID
//   dup NEW OLD | close FD | rename FROM TO | unlink PATH | link FD TO (a new name for FD's file)
// Paths are absolute, their directory resolved through symbolic links; a path relative to a
// directory descriptor is resolved through the path that descriptor was opened by, and
// "/proc/self/fd/N" stands for the file open as N. Only calls that succeeded are recorded, and
// only on descriptors of regular files and directories (not the console or the standard streams),
// those opened as a path only included. The library writes with raw system calls, which it does
// not record.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/reliability/preload.h"

namespace {

using upd::preload::mode_argument;
using upd::preload::next;
using upd::preload::raw_append;

constexpr int MAX_FD = 4096;
bool tracked[MAX_FD];
char* fd_paths[MAX_FD];  // the absolute path each tracked descriptor was opened by
char trace_path[PATH_MAX];
char data_path[PATH_MAX + 8];

__attribute__((format(printf, 1, 2))) void record(const char* format, ...) {
  char line[5 * PATH_MAX];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line - 1, format, ap);
  va_end(ap);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof line - 1) n = sizeof line - 2;
  line[n] = '\n';
  raw_append(trace_path, line, static_cast<std::size_t>(n) + 1);
}

__attribute__((constructor)) void start() {
  const char* trace = getenv("UPD_TRACE");
  if (trace == nullptr) return;
  snprintf(trace_path, sizeof trace_path, "%s", trace);
  snprintf(data_path, sizeof data_path, "%s.data", trace);
}

bool is_tracked(int fd) { return fd >= 0 && fd < MAX_FD && tracked[fd]; }

// `path` made absolute, with its directory part resolved (the last component is kept as is,
// since it may not exist yet or any more).
void absolute(const char* path, char* out, std::size_t size) {
  char dir[PATH_MAX];
  const char* slash = strrchr(path, '/');
  const char* base = path;
  if (slash == nullptr) {
    snprintf(dir, sizeof dir, ".");
  } else if (slash == path) {
    snprintf(dir, sizeof dir, "/");
    base = slash + 1;
  } else {
    snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - path), path);
    base = slash + 1;
  }
  char resolved[PATH_MAX];
  if (realpath(dir, resolved) == nullptr) snprintf(resolved, sizeof resolved, "%s", dir);
  if (base[0] == '\0' || strcmp(base, ".") == 0) {
    snprintf(out, size, "%s", resolved);
  } else {
    snprintf(out, size, "%s%s%s", resolved, strcmp(resolved, "/") == 0 ? "" : "/", base);
  }
}

// The descriptor N of a path "/proc/self/fd/N", or -1.
int proc_fd(const char* path) {
  static const char prefix[] = "/proc/self/fd/";
  if (strncmp(path, prefix, sizeof prefix - 1) != 0) return -1;
  char* end = nullptr;
  const long n = strtol(path + sizeof prefix - 1, &end, 10);
  return *end == '\0' && n >= 0 && n < MAX_FD ? static_cast<int>(n) : -1;
}

// `path` as the call relative to `dirfd` means it, made absolute.
void resolve(int dirfd, const char* path, char* out, std::size_t size) {
  if (const int n = proc_fd(path); n >= 0 && fd_paths[n] != nullptr) {
    snprintf(out, size, "%s", fd_paths[n]);
  } else if (path[0] == '/' || dirfd == AT_FDCWD || dirfd < 0 || dirfd >= MAX_FD ||
             fd_paths[dirfd] == nullptr) {
    absolute(path, out, size);
  } else if (path[0] == '\0' || strcmp(path, ".") == 0) {
    snprintf(out, size, "%s", fd_paths[dirfd]);
  } else {
    const char* dir = fd_paths[dirfd];
    snprintf(out, size, "%s%s%s", dir, strcmp(dir, "/") == 0 ? "" : "/", path);
  }
}

bool exists(int dirfd, const char* path) {
  struct stat st {};
  return syscall(SYS_newfstatat, dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void forget(int fd) {
  tracked[fd] = false;
  free(fd_paths[fd]);
  fd_paths[fd] = nullptr;
}

void track(int fd, const char* path) {
  forget(fd);
  tracked[fd] = true;
  fd_paths[fd] = strdup(path);
}

void on_open(int fd, int dirfd, const char* path, int flags, bool created) {
  if (fd < 0 || fd >= MAX_FD) return;
  struct stat st {};
  if (syscall(SYS_fstat, fd, &st) != 0) return;
  const bool dir = S_ISDIR(st.st_mode);
  if (!dir && !S_ISREG(st.st_mode)) return;
  char where[2 * PATH_MAX + 2];
  resolve(dirfd, path, where, sizeof where);
  if (dir) {
    char real[PATH_MAX];
    if (realpath(where, real) != nullptr) snprintf(where, sizeof where, "%s", real);
  }
  track(fd, where);
  record("open\t%d\t%" PRIu64 ":%" PRIu64 "\t%c\t%d\t%o\t%s", fd,
         static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
         dir ? 'd' : 'f', created ? 1 : 0, static_cast<unsigned>(st.st_mode & 07777), where);
  if (!dir && !created && (flags & O_TRUNC) != 0) record("trunc\t%d\t0", fd);
}

void on_write(int fd, const void* buf, long written, long long offset) {
  if (written <= 0 || !is_tracked(fd)) return;
  record("write\t%d\t%lld\t%ld", fd, offset, written);
  raw_append(data_path, buf, static_cast<std::size_t>(written));
}

// Whether an open with `flags` that succeeds makes a new file at `path`.
bool will_create(int dirfd, int flags, const char* path) {
  if ((flags & O_CREAT) == 0) return false;
  return (flags & O_EXCL) != 0 || !exists(dirfd, path);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(const char*, int, ...)>("open");
  const bool creates = will_create(AT_FDCWD, flags, path);
  int fd = real(path, flags, mode);
  on_open(fd, AT_FDCWD, path, flags, creates);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  const bool creates = will_create(AT_FDCWD, flags, path);
  int fd = real(path, flags, mode);
  on_open(fd, AT_FDCWD, path, flags, creates);
  return fd;
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  const bool creates = will_create(dirfd, flags, path);
  int fd = real(dirfd, path, flags, mode);
  on_open(fd, dirfd, path, flags, creates);
  return fd;
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  const bool creates = will_create(dirfd, flags, path);
  int fd = real(dirfd, path, flags, mode);
  on_open(fd, dirfd, path, flags, creates);
  return fd;
}

ssize_t write(int fd, const void* buf, size_t count) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  const long long at = is_tracked(fd) ? syscall(SYS_lseek, fd, 0, SEEK_CUR) : 0;
  ssize_t n = real(fd, buf, count);
  on_write(fd, buf, n, at);
  return n;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  ssize_t n = real(fd, buf, count, offset);
  on_write(fd, buf, n, offset);
  return n;
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  ssize_t n = real(fd, buf, count, offset);
  on_write(fd, buf, n, offset);
  return n;
}

// The pieces in order, each at its offset; offset -1 writes at the current position.
void on_writev(int fd, const struct iovec* iov, int count, ssize_t written, long long offset) {
  if (written <= 0 || !is_tracked(fd)) return;
  long long at = offset;
  if (at < 0) at = syscall(SYS_lseek, fd, 0, SEEK_CUR) - written;
  for (int i = 0; i < count && written > 0; ++i) {
    const long n =
        static_cast<long>(std::min<std::size_t>(iov[i].iov_len, static_cast<std::size_t>(written)));
    on_write(fd, iov[i].iov_base, n, at);
    at += n;
    written -= n;
  }
}

ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  static auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t, int)>("pwritev2");
  ssize_t n = real(fd, iov, count, offset, flags);
  on_writev(fd, iov, count, n, offset);
  return n;
}

ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off64_t offset, int flags) {
  static auto real = next<ssize_t (*)(int, const struct iovec*, int, off64_t, int)>("pwritev64v2");
  ssize_t n = real(fd, iov, count, offset, flags);
  on_writev(fd, iov, count, n, offset);
  return n;
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  static auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
  ssize_t n = real(fd, iov, count, offset);
  on_writev(fd, iov, count, n, offset);
  return n;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  if (is_tracked(fd)) record("unsupported\twritev");
  return real(fd, iov, count);
}

int ftruncate(int fd, off_t length) {
  static auto real = next<int (*)(int, off_t)>("ftruncate");
  int r = real(fd, length);
  if (r == 0 && is_tracked(fd)) record("trunc\t%d\t%lld", fd, static_cast<long long>(length));
  return r;
}

int ftruncate64(int fd, off_t length) {
  static auto real = next<int (*)(int, off_t)>("ftruncate64");
  int r = real(fd, length);
  if (r == 0 && is_tracked(fd)) record("trunc\t%d\t%lld", fd, static_cast<long long>(length));
  return r;
}

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  int r = real(fd);
  if (r == 0 && is_tracked(fd)) record("fsync\t%d", fd);
  return r;
}

int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  int r = real(fd);
  if (r == 0 && is_tracked(fd)) record("fdatasync\t%d", fd);
  return r;
}

int fchmod(int fd, mode_t mode) {
  static auto real = next<int (*)(int, mode_t)>("fchmod");
  int r = real(fd, mode);
  if (r == 0 && is_tracked(fd)) record("chmod\t%d\t%o", fd, static_cast<unsigned>(mode));
  return r;
}

int fchown(int fd, uid_t uid, gid_t gid) {
  static auto real = next<int (*)(int, uid_t, gid_t)>("fchown");
  int r = real(fd, uid, gid);
  if (r == 0 && is_tracked(fd)) {
    record("chown\t%d\t%ld\t%ld", fd, static_cast<long>(static_cast<int>(uid)),
           static_cast<long>(static_cast<int>(gid)));
  }
  return r;
}

int close(int fd) {
  static auto real = next<int (*)(int)>("close");
  if (is_tracked(fd)) {
    forget(fd);
    record("close\t%d", fd);
  }
  return real(fd);
}

// Every command passes its argument in one register, whatever its type.
int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static auto real = next<int (*)(int, int, ...)>("fcntl");
  int r = real(fd, cmd, arg);
  if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && r >= 0 && r < MAX_FD && is_tracked(fd)) {
    track(r, fd_paths[fd]);
    record("dup\t%d\t%d", r, fd);
  }
  return r;
}

int dup(int fd) {
  static auto real = next<int (*)(int)>("dup");
  int r = real(fd);
  if (r >= 0 && r < MAX_FD && is_tracked(fd)) {
    track(r, fd_paths[fd]);
    record("dup\t%d\t%d", r, fd);
  }
  return r;
}

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  char a[2 * PATH_MAX + 2], b[2 * PATH_MAX + 2];
  absolute(from, a, sizeof a);
  absolute(to, b, sizeof b);
  int r = real(from, to);
  if (r == 0) record("rename\t%s\t%s", a, b);
  return r;
}

int renameat(int olddirfd, const char* from, int newdirfd, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  char a[2 * PATH_MAX + 2], b[2 * PATH_MAX + 2];
  resolve(olddirfd, from, a, sizeof a);
  resolve(newdirfd, to, b, sizeof b);
  int r = real(olddirfd, from, newdirfd, to);
  if (r == 0) record("rename\t%s\t%s", a, b);
  return r;
}

// With flags the checker does not model (an exchange, no replacing): refused as unsupported.
int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  char a[2 * PATH_MAX + 2], b[2 * PATH_MAX + 2];
  resolve(olddirfd, from, a, sizeof a);
  resolve(newdirfd, to, b, sizeof b);
  int r = real(olddirfd, from, newdirfd, to, flags);
  if (r == 0 && flags != 0) record("unsupported\trenameat2");
  if (r == 0 && flags == 0) record("rename\t%s\t%s", a, b);
  return r;
}

int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  char a[2 * PATH_MAX + 2];
  absolute(path, a, sizeof a);
  int r = real(path);
  if (r == 0) record("unlink\t%s", a);
  return r;
}

int unlinkat(int dirfd, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  char a[2 * PATH_MAX + 2];
  resolve(dirfd, path, a, sizeof a);
  int r = real(dirfd, path, flags);
  if (r == 0 && (flags & AT_REMOVEDIR) == 0) record("unlink\t%s", a);
  return r;
}

// A new name for an open file: linked from "/proc/self/fd/N", or from N itself with an empty path.
int linkat(int olddirfd, const char* from, int newdirfd, const char* to, int flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  char b[2 * PATH_MAX + 2];
  resolve(newdirfd, to, b, sizeof b);
  const int source = (flags & AT_EMPTY_PATH) != 0 && from[0] == '\0' ? olddirfd : proc_fd(from);
  int r = real(olddirfd, from, newdirfd, to, flags);
  if (r == 0) {
    if (is_tracked(source)) {
      record("link\t%d\t%s", source, b);
    } else {
      record("unsupported\tlinkat");
    }
  }
  return r;
}

}  // extern "C"
