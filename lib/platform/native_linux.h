// What the Linux implementations share: descriptors of handles, and their names under /proc.
#pragma once

#include <cstdio>

#include "platform/file.h"

namespace upd::platform {

inline int fd_of(const Directory& dir) { return static_cast<int>(dir.native_handle()); }
inline int fd_of(const File& f) { return static_cast<int>(f.native_handle()); }

// The name of an open descriptor under /proc, through which the file itself, not whatever now
// has its name, can be opened or linked again.
struct ProcName {
  explicit ProcName(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
  char text[32];
};

}  // namespace upd::platform
