// The result of a platform call: success, or which operation failed on which path and why.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace upd::platform {

enum class Op {
  none,
  open,
  stat,
  read,
  write,
  seek,
  sync,
  chmod,
  close,
  rename,
  remove,
  lock,
  changed,  // a file changed while it was being read, or was replaced under its name
  stopped,  // no failure: a transfer's taker has all it needs (see transfer)
};

struct Status {
  Op op = Op::none;
  int error = 0;     // the system's error number; 0 on success
  std::string path;  // what the operation was applied to

  bool ok() const { return op == Op::none; }
  // The system refused the operation for want of rights (EACCES, EPERM): the one failure that
  // says something about the file rather than about this machine.
  bool refused() const { return error == EACCES || error == EPERM; }
  // The system's text for the error alone: "Input/output error"; "not a regular file" for what
  // open_input refuses that is not a directory either (a FIFO, a device).
  std::string reason() const;
};

inline Status ok_status() { return {}; }
// Never throws: short of memory the path is left out, and the operation and error still tell.
Status os_error(Op op, std::string_view path, int error) noexcept;

}  // namespace upd::platform
