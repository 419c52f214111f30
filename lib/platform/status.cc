// Text of a failed platform call.
#include "platform/status.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace upd::platform {
namespace {

const char* op_name(Op op) {
  switch (op) {
    case Op::none:
      return "ok";
    case Op::open:
      return "open";
    case Op::stat:
      return "stat";
    case Op::read:
      return "read";
    case Op::write:
      return "write";
    case Op::seek:
      return "seek";
    case Op::sync:
      return "sync";
    case Op::chmod:
      return "chmod";
    case Op::close:
      return "close";
    case Op::rename:
      return "rename";
    case Op::remove:
      return "remove";
    case Op::lock:
      return "lock";
    case Op::changed:
      return "changed";
    case Op::stopped:
      return "stopped";
  }
  return "?";
}

}  // namespace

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

std::string Status::message() const {
  if (ok()) return "ok";
  return std::string(op_name(op)) + " " + path + ": " + std::strerror(error);
}

}  // namespace upd::platform
