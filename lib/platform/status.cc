// Text of a failed platform call.
#include "platform/status.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace upd::platform {

Status os_error(Op op, std::string_view path, int error) noexcept {
  Status st{op, error, {}};
  try {
    st.path = path;
  } catch (const std::bad_alloc&) {
  }
  return st;
}

std::string Status::reason() const {
  if (ok()) return "ok";
  // The system has no words for a file of the wrong kind; open_input says EINVAL.
  if (op == Op::stat && error == EINVAL) return "not a regular file";
  if (op == Op::stat && error == ELOOP) return "a symbolic link";
  if (op == Op::changed) return "changed while it was read";
  return std::strerror(error);
}

}  // namespace upd::platform
