// Handles, files and directories, over the primitives each OS provides.
#include "platform/file.h"

#include "platform/internal.h"

namespace upd::platform {

OwnedHandle::OwnedHandle(OwnedHandle&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = NO_HANDLE;
}

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept {
  if (this != &other) {
    if (handle_ != NO_HANDLE) internal::close_handle(handle_);
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = NO_HANDLE;
  }
  return *this;
}

OwnedHandle::~OwnedHandle() {
  if (handle_ != NO_HANDLE) internal::close_handle(handle_);
}

Status File::close() {
  const NativeHandle h = handle_;
  handle_ = NO_HANDLE;
  // After a failed close the handle is gone either way; it is never closed again.
  if (h == NO_HANDLE) return ok_status();
  if (const int error = internal::close_handle(h); error != 0)
    return os_error(Op::close, path_, error);
  return ok_status();
}

Status remove_same_file(const Directory& dir, const std::string& name, const FileInfo& expected) {
  // A name that another user has since given to something else is theirs; it stays.
  const int error = internal::remove_if_same(dir, name.c_str(), expected.device, expected.inode);
  return error == 0 ? ok_status() : os_error(Op::remove, name, error);
}

}  // namespace upd::platform
