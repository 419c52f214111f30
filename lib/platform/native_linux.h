// What the Linux implementations share: descriptors of handles, and their names under /proc.
#pragma once

#include <cstdio>

namespace upd::platform {

// The descriptor a File or Directory holds.
template <typename Handle>
int fd_of(const Handle& h) {
  return static_cast<int>(h.native_handle());
}

// The name of an open descriptor under /proc, through which the file itself, not whatever now
// has its name, can be opened or linked again.
struct ProcName {
  explicit ProcName(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
  char text[32];
};

}  // namespace upd::platform
