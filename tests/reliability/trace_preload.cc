// LD_PRELOAD library that records the calls of a program that change files or make them durable,
// for the crash-state checker to rebuild every state a power cut could leave.
//
// UPD_TRACE: the trace file, one call a line, fields separated by tabs:
//   open FD DEV:INO f|d CREATED MODE PATH   a regular file or directory opened (CREATED 1: made;
//                                           an O_TRUNC of an existing file follows as a trunc)
//   write FD OFFSET LENGTH                  the LENGTH bytes written follow in UPD_TRACE.data
//                                           (one a piece for pwritev2; a write handed to
//                                           io_uring once its completion is reaped, with the
//                                           length it reports)
//   trunc FD SIZE | fsync FD | chmod FD MODE | chown FD UID GID
//                                           (a fallocate that makes the file longer: a trunc)
//   dup NEW OLD | close FD | rename FROM TO | unlink PATH | link FD TO (a new name for FD's file)
//   unsupported CALL                        a call the checker cannot model
// Paths are absolute, their directory resolved through symbolic links; a path relative to a
// directory descriptor is resolved through the path that descriptor was opened by, and
// "/proc/self/fd/N" stands for the file open as N. Only calls that succeeded are recorded, and
// only on descriptors of regular files and directories (not the console or the standard streams),
// those opened as a path only included. The library writes with raw system calls, which it does
// not record.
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

#include "tests/reliability/interposed_calls.h"
#include "tests/reliability/preload.h"

namespace {

using upd::preload::Call;
using upd::preload::Id;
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

// The pieces in order, each at its offset; offset -1 writes at the current position.
void on_writev(int fd, const struct iovec* iov, int count, long long written, long long offset) {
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

// The writes handed to io_uring and not yet completed, by the entry's user data.
constexpr int MAX_QUEUED = 64;
struct Queued {
  unsigned long long data;
  int fd;
  const void* bytes;
  long long offset;
};
Queued queued[MAX_QUEUED];
int queued_count = 0;

void on_submitted(const struct io_uring_sqe& sqe) {
  const Queued q = {sqe.user_data, sqe.fd, reinterpret_cast<const void*>(sqe.addr),
                    static_cast<long long>(sqe.off)};
  if (sqe.opcode == IORING_OP_READ) return;  // changes nothing
  if (sqe.opcode != IORING_OP_WRITE) {
    record("unsupported\tio_uring opcode %u", static_cast<unsigned>(sqe.opcode));
    return;
  }
  for (int i = 0; i < queued_count; ++i) {
    if (queued[i].data == sqe.user_data) {
      queued[i] = q;
      return;
    }
  }
  if (queued_count < MAX_QUEUED) {
    queued[queued_count++] = q;
  } else {
    record("unsupported\tio_uring depth");
  }
}

void on_completed(const struct io_uring_cqe& cqe) {
  for (int i = 0; i < queued_count; ++i) {
    if (queued[i].data != cqe.user_data) continue;
    const Queued q = queued[i];
    queued[i] = queued[--queued_count];
    on_write(q.fd, q.bytes, cqe.res, q.offset);
    return;
  }
}

// Records a call that succeeded, with what had to be known before it was made: whether an open
// creates its file, where a write begins, what the names of a rename, unlink or link stand for.
class Hook {
 public:
  explicit Hook(const Call& call) : call_(call) {
    switch (call.id) {
      case Id::open:
      case Id::openat:
        creates_ = will_create(call.dir, call.flags, call.path);
        break;
      case Id::write:
        at_ = is_tracked(call.fd) ? syscall(SYS_lseek, call.fd, 0, SEEK_CUR) : 0;
        break;
      case Id::renameat:
        resolve(call.dir, call.path, from_, sizeof from_);
        resolve(call.to_dir, call.to, to_, sizeof to_);
        break;
      case Id::unlinkat:
        resolve(call.dir, call.path, from_, sizeof from_);
        break;
      case Id::linkat:
        resolve(call.to_dir, call.to, to_, sizeof to_);
        source_ = (call.flags & AT_EMPTY_PATH) != 0 && call.path[0] == '\0' ? call.dir
                                                                            : proc_fd(call.path);
        break;
      case Id::io_uring_submit:
        upd::preload::for_each_pending(call.ring, [this](const struct io_uring_sqe& sqe) {
          if (pending_count_ < MAX_QUEUED) pending_[pending_count_++] = sqe;
        });
        break;
      case Id::fallocate:
        if (is_tracked(call.fd)) {
          struct stat st {};
          size_before_ = syscall(SYS_fstat, call.fd, &st) == 0 ? st.st_size : -1;
        }
        break;
      case Id::close:  // whether or not it succeeds, the descriptor is gone
        if (is_tracked(call.fd)) {
          forget(call.fd);
          record("close\t%d", call.fd);
        }
        break;
      default:
        break;
    }
  }

  bool fails() const { return false; }

  void after(long long result) {
    const int fd = call_.fd;
    switch (call_.id) {
      case Id::open:
      case Id::openat:
        on_open(static_cast<int>(result), call_.dir, call_.path, call_.flags, creates_);
        break;
      case Id::write:
        on_write(fd, call_.bytes, static_cast<long>(result), at_);
        break;
      case Id::pwrite:
        on_write(fd, call_.bytes, static_cast<long>(result), call_.offset);
        break;
      case Id::pwritev2:
        on_writev(fd, call_.pieces, call_.count, result, call_.offset);
        break;
      case Id::fcntl:
        if ((call_.flags == F_DUPFD || call_.flags == F_DUPFD_CLOEXEC) && result >= 0 &&
            result < MAX_FD && is_tracked(fd)) {
          track(static_cast<int>(result), fd_paths[fd]);
          record("dup\t%lld\t%d", result, fd);
        }
        break;
      case Id::io_uring_submit:
        // The first `result` entries were handed over.
        for (int i = 0; i < pending_count_ && i < result; ++i) on_submitted(pending_[i]);
        break;
      case Id::__io_uring_get_cqe:
        if (result == 0 && *call_.cqe != nullptr) on_completed(**call_.cqe);
        break;
      case Id::fallocate:
        if (result != 0 || !is_tracked(fd)) break;
        if (call_.flags != 0) {
          record("unsupported\tfallocate mode %d", call_.flags);
        } else if (size_before_ >= 0 && call_.offset + call_.value > size_before_) {
          record("trunc\t%d\t%lld", fd, call_.offset + call_.value);
        }
        break;
      case Id::renameat:
        if (result == 0) record("rename\t%s\t%s", from_, to_);
        break;
      case Id::unlinkat:
        if (result == 0 && (call_.flags & AT_REMOVEDIR) == 0) record("unlink\t%s", from_);
        break;
      case Id::linkat:
        if (result != 0) break;
        if (is_tracked(source_)) {
          record("link\t%d\t%s", source_, to_);
        } else {
          record("unsupported\tlinkat");
        }
        break;
      default:
        if (result == 0 && is_tracked(fd)) on_change(fd);
        break;
    }
  }

 private:
  // A change to a tracked file's size, durability, mode or owner.
  void on_change(int fd) const {
    switch (call_.id) {
      case Id::ftruncate:
        record("trunc\t%d\t%lld", fd, call_.value);
        break;
      case Id::fsync:
        record("fsync\t%d", fd);
        break;
      case Id::fchmod:
        record("chmod\t%d\t%o", fd, static_cast<unsigned>(call_.value));
        break;
      case Id::fchown:
        record("chown\t%d\t%ld\t%ld", fd, static_cast<long>(static_cast<int>(call_.uid)),
               static_cast<long>(static_cast<int>(call_.gid)));
        break;
      default:
        break;
    }
  }

  const Call& call_;
  bool creates_ = false;
  long long at_ = 0;
  long long size_before_ = -1;
  struct io_uring_sqe pending_[MAX_QUEUED];
  int pending_count_ = 0;
  int source_ = -1;
  char from_[2 * PATH_MAX + 2];
  char to_[2 * PATH_MAX + 2];
};

}  // namespace

UPD_INTERPOSE_CALLS(Hook)
