// The calls the test preloads interpose, each written once: its name, its parameters, how they
// are forwarded to the next definition, and what a preload is told about it (a `Call`). A preload
// says only what it does around a call: it defines a hook type and expands
// UPD_INTERPOSE_CALLS(Hook). The list holds the calls the programs make; one they do not make is
// not seen, and the crash-state checker's comparison of the replayed trace with what the run left
// notices a change it misses.
#pragma once

#include <fcntl.h>
#include <liburing.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "tests/reliability/preload.h"

// X(context, name, result, (parameters), (arguments forwarded), (fields of its Call)) for a call
// with fixed parameters; V(context, name, result, (fixed parameters), last fixed parameter,
// declaration of the variadic argument read from `ap`, (arguments forwarded), (fields)) for one
// that ends in "...". `context` is passed through to each (the hook type); the fields follow the
// order of Call's members.
#define UPD_INTERPOSED_CALLS(X, V, context)                                                        \
  V(context, open, int, (const char* path, int flags), flags,                                      \
    mode_t mode = upd::preload::mode_argument(flags, ap), (path, flags, mode),                     \
    (.path = path, .flags = flags))                                                                \
  V(context, openat, int, (int dirfd, const char* path, int flags), flags,                         \
    mode_t mode = upd::preload::mode_argument(flags, ap), (dirfd, path, flags, mode),              \
    (.dir = dirfd, .path = path, .flags = flags))                                                  \
  X(context, read, ssize_t, (int fd, void* buf, size_t count), (fd, buf, count), (.fd = fd))       \
  X(context, write, ssize_t, (int fd, const void* buf, size_t count), (fd, buf, count),            \
    (.fd = fd, .bytes = buf, .size = count))                                                       \
  X(context, pread, ssize_t, (int fd, void* buf, size_t count, off_t offset),                      \
    (fd, buf, count, offset), (.fd = fd, .offset = offset))                                        \
  X(context, pwrite, ssize_t, (int fd, const void* buf, size_t count, off_t offset),               \
    (fd, buf, count, offset), (.fd = fd, .offset = offset, .bytes = buf, .size = count))           \
  X(context, preadv2, ssize_t,                                                                     \
    (int fd, const struct iovec* iov, int count, off_t offset, int flags),                         \
    (fd, iov, count, offset, flags), (.fd = fd, .flags = flags, .offset = offset))                 \
  X(context, pwritev2, ssize_t,                                                                    \
    (int fd, const struct iovec* iov, int count, off_t offset, int flags),                         \
    (fd, iov, count, offset, flags),                                                               \
    (.fd = fd, .flags = flags, .offset = offset, .pieces = iov, .count = count))                   \
  X(context, ftruncate, int, (int fd, off_t length), (fd, length), (.fd = fd, .value = length))    \
  X(context, fallocate, int, (int fd, int mode, off_t offset, off_t length),                       \
    (fd, mode, offset, length), (.fd = fd, .flags = mode, .offset = offset, .value = length))      \
  X(context, lseek, off_t, (int fd, off_t offset, int whence), (fd, offset, whence),               \
    (.fd = fd, .flags = whence, .offset = offset))                                                 \
  X(context, fsync, int, (int fd), (fd), (.fd = fd))                                               \
  X(context, close, int, (int fd), (fd), (.fd = fd))                                               \
  X(context, fstat, int, (int fd, struct stat* st), (fd, st), (.fd = fd))                          \
  X(context, fstatat, int, (int dirfd, const char* path, struct stat* st, int flags),              \
    (dirfd, path, st, flags), (.dir = dirfd, .path = path, .flags = flags))                        \
  X(context, statx, int,                                                                           \
    (int dirfd, const char* path, int flags, unsigned mask, struct statx* out),                    \
    (dirfd, path, flags, mask, out), (.dir = dirfd, .path = path, .flags = flags))                 \
  /* Every command passes its argument in one register, whatever its type. */                      \
  V(context, fcntl, int, (int fd, int cmd), cmd, void* arg = va_arg(ap, void*), (fd, cmd, arg),    \
    (.fd = fd, .flags = cmd, .value = reinterpret_cast<std::intptr_t>(arg)))                       \
  X(context, fchmod, int, (int fd, mode_t mode), (fd, mode), (.fd = fd, .value = mode))            \
  X(context, fchown, int, (int fd, uid_t uid, gid_t gid), (fd, uid, gid),                          \
    (.fd = fd, .uid = uid, .gid = gid))                                                            \
  X(context, flock, int, (int fd, int operation), (fd, operation), (.fd = fd))                     \
  X(context, renameat, int, (int olddirfd, const char* from, int newdirfd, const char* to),        \
    (olddirfd, from, newdirfd, to), (.dir = olddirfd, .path = from, .to_dir = newdirfd, .to = to)) \
  X(context, unlinkat, int, (int dirfd, const char* path, int flags), (dirfd, path, flags),        \
    (.dir = dirfd, .path = path, .flags = flags))                                                  \
  /* The file linked is the one open as "/proc/self/fd/N", or N itself with an empty path. */      \
  X(context, linkat, int,                                                                          \
    (int olddirfd, const char* from, int newdirfd, const char* to, int flags),                     \
    (olddirfd, from, newdirfd, to, flags),                                                         \
    (.dir = olddirfd, .path = from, .to_dir = newdirfd, .to = to, .flags = flags))                 \
  X(context, flistxattr, ssize_t, (int fd, char* list, size_t size), (fd, list, size), (.fd = fd)) \
  X(context, fsetxattr, int,                                                                       \
    (int fd, const char* name, const void* value, size_t size, int flags),                         \
    (fd, name, value, size, flags), (.fd = fd, .flags = flags))                                    \
  X(context, fremovexattr, int, (int fd, const char* name), (fd, name), (.fd = fd))

// R(context, name, result, (parameters), (arguments forwarded), (fields)): the io_uring calls of
// liburing, which answer a failure with -errno rather than -1 and errno. The writes themselves
// are the entries an io_uring_submit hands over (Call::ring) and the completions each
// __io_uring_get_cqe returns (Call::cqe, set once it returns 0).
#define UPD_INTERPOSED_RING_CALLS(R, context)                                                     \
  R(context, io_uring_queue_init, int, (unsigned entries, struct io_uring* ring, unsigned flags), \
    (entries, ring, flags), (.ring = ring))                                                       \
  R(context, io_uring_submit, int, (struct io_uring * ring), (ring), (.ring = ring))              \
  R(context, __io_uring_get_cqe, int,                                                             \
    (struct io_uring * ring, struct io_uring_cqe * *cqe, unsigned submit, unsigned wait_nr,       \
     sigset_t* sigmask),                                                                          \
    (ring, cqe, submit, wait_nr, sigmask), (.ring = ring, .cqe = cqe))

#define UPD_PRELOAD_UNPAREN(...) __VA_ARGS__
#define UPD_PRELOAD_CALL_ID(context, name, ...) name,

namespace upd::preload {

enum class Id {
  UPD_INTERPOSED_CALLS(UPD_PRELOAD_CALL_ID, UPD_PRELOAD_CALL_ID, ~)
      UPD_INTERPOSED_RING_CALLS(UPD_PRELOAD_CALL_ID, ~)
};

// One interposed call, as a preload sees it before it is made.
struct Call {
  Id id;
  const char* name;             // "openat"
  int fd = -1;                  // the descriptor it acts on, when it acts on one
  int dir = AT_FDCWD;           // what `path` is relative to
  const char* path = nullptr;   // the file it names (the old name of a rename or a link)
  int to_dir = AT_FDCWD;        // what `to` is relative to
  const char* to = nullptr;     // the new name of a rename or a link
  int flags = 0;                // the call's flags; fcntl's command
  long long offset = -1;        // where it reads or writes; -1: at the current position
  const void* bytes = nullptr;  // what write and pwrite write, `size` bytes
  std::size_t size = 0;
  const struct iovec* pieces = nullptr;  // what pwritev2 writes, `count` pieces
  int count = 0;
  long long value = 0;  // a new length or mode; fcntl's argument
  uid_t uid = 0;
  gid_t gid = 0;
  struct io_uring* ring = nullptr;
  struct io_uring_cqe** cqe = nullptr;
};

// The entries an io_uring_submit of `ring` is about to hand over, oldest first: `f(sqe)` for each.
template <typename F>
void for_each_pending(const struct io_uring* ring, F f) {
  const struct io_uring_sq& sq = ring->sq;
  for (unsigned i = sq.sqe_head; i != sq.sqe_tail; ++i) f(sq.sqes[i & sq.ring_mask]);
}

// Makes `call` through `real` with `args`, wrapped in a `Hook`: built before the call, it may
// fail it (`fails()`, with errno set) or is told its result (`after`), which leaves errno alone.
template <typename Hook, typename Real, typename... Args>
auto forward(const Call& call, Real real, Args... args) {
  using Result = decltype(real(args...));
  Hook hook(call);
  if (hook.fails()) return static_cast<Result>(-1);
  const Result result = real(args...);
  const int saved = errno;
  hook.after(static_cast<long long>(result));
  errno = saved;
  return result;
}

// The same for a call that answers -errno.
template <typename Hook, typename Real, typename... Args>
auto forward_negative(const Call& call, Real real, Args... args) {
  using Result = decltype(real(args...));
  Hook hook(call);
  if (hook.fails()) return static_cast<Result>(-errno);
  const Result result = real(args...);
  const int saved = errno;
  hook.after(static_cast<long long>(result));
  errno = saved;
  return result;
}

}  // namespace upd::preload

// The body of an interposer: the next definition of `fn`, called through forward().
#define UPD_PRELOAD_FORWARD(Hook, fn, arguments, fields)                                       \
  static const auto real = upd::preload::next<decltype(&::fn)>(#fn);                           \
  return upd::preload::forward<Hook>(                                                          \
      upd::preload::Call{.id = upd::preload::Id::fn, .name = #fn, UPD_PRELOAD_UNPAREN fields}, \
      real, UPD_PRELOAD_UNPAREN arguments)

#define UPD_PRELOAD_DEFINE(Hook, fn, result, parameters, arguments, fields) \
  extern "C" result fn parameters { UPD_PRELOAD_FORWARD(Hook, fn, arguments, fields); }

#define UPD_PRELOAD_DEFINE_VARIADIC(Hook, fn, result, parameters, last, variadic, arguments, \
                                    fields)                                                  \
  extern "C" result fn(UPD_PRELOAD_UNPAREN parameters, ...) {                                \
    va_list ap;                                                                              \
    va_start(ap, last);                                                                      \
    variadic;                                                                                \
    va_end(ap);                                                                              \
    UPD_PRELOAD_FORWARD(Hook, fn, arguments, fields);                                        \
  }

#define UPD_PRELOAD_DEFINE_NEGATIVE(Hook, fn, result, parameters, arguments, fields)             \
  extern "C" result fn parameters {                                                              \
    static const auto real = upd::preload::next<decltype(&::fn)>(#fn);                           \
    return upd::preload::forward_negative<Hook>(                                                 \
        upd::preload::Call{.id = upd::preload::Id::fn, .name = #fn, UPD_PRELOAD_UNPAREN fields}, \
        real, UPD_PRELOAD_UNPAREN arguments);                                                    \
  }

// Defines every call of the lists, each wrapped in `Hook` (see forward()).
#define UPD_INTERPOSE_CALLS(Hook)                                             \
  UPD_INTERPOSED_CALLS(UPD_PRELOAD_DEFINE, UPD_PRELOAD_DEFINE_VARIADIC, Hook) \
  UPD_INTERPOSED_RING_CALLS(UPD_PRELOAD_DEFINE_NEGATIVE, Hook)
