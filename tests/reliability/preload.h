// What the test preloads share: the next definition of a wrapped call, and reports written with
// raw system calls, which no preload wraps, counts or fails.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace upd::preload {

// The definition of `symbol` that this library hides: libfiu's, or the C library's.
template <typename F>
F next(const char* symbol) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

// Appends `size` bytes to the file `path` (nothing when `path` is empty), leaving errno as it
// was, so a report never changes what the program under test sees.
inline void raw_append(const char* path, const void* bytes, std::size_t size) {
  if (path[0] == '\0') return;
  const int saved = errno;
  long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const char* p = static_cast<const char*>(bytes);
    while (size > 0) {
      long n = syscall(SYS_write, fd, p, size);
      if (n <= 0) break;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    syscall(SYS_close, fd);
  }
  errno = saved;
}

inline void raw_append(const char* path, const char* text) {
  raw_append(path, text, std::strlen(text));
}

// The mode argument of an open that has one.
inline mode_t mode_argument(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace upd::preload
