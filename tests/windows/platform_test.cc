// The Windows platform's decisions that no program run under wine can reach: errors and reparse
// points that wine never produces.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/native_windows.h"
#include "platform/status.h"

namespace upd::platform {
namespace {

// A failed open of the received file: only a refusal of access, or a name that leads nowhere, may
// count against the file; everything else keeps the update, as a fault of this machine.
TEST(WindowsErrors, OnlyARefusalOfOpeningCountsAgainstTheFile) {
  const struct {
    DWORD error;
    int expected;
  } cases[] = {
      {ERROR_ACCESS_DENIED, EACCES},
      {ERROR_PRIVILEGE_NOT_HELD, EACCES},
      {ERROR_FILE_NOT_FOUND, ENOENT},
      {ERROR_PATH_NOT_FOUND, ENOENT},
      {ERROR_INVALID_NAME, EINVAL},
      {ERROR_DIRECTORY, ENOTDIR},
      {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
      // Passing states and faults of this machine.
      {ERROR_SHARING_VIOLATION, EAGAIN},
      {ERROR_LOCK_VIOLATION, EAGAIN},
      {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
      {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
      {ERROR_IO_DEVICE, EIO},
      {ERROR_NETNAME_DELETED, EIO},
      {ERROR_OPERATION_ABORTED, EINTR},
      // Known, but nothing an open of an existing file should say: this machine's fault too.
      {ERROR_NOT_SUPPORTED, EIO},
      {ERROR_INVALID_FUNCTION, EIO},
      {ERROR_INVALID_HANDLE, EIO},
      {ERROR_DISK_FULL, EIO},
      // Unknown to the mapping: a symbolic-link loop and a socket under wine, and made-up codes.
      {ERROR_CANT_RESOLVE_FILENAME, EIO},
      {433, EIO},  // ERROR_NO_SUCH_DEVICE, which these headers lack
      {ERROR_CANT_ACCESS_FILE, EIO},
      {0x7777, EIO},
      {0xFFFFFFFF, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const int e = native::open_errno_from(c.error);
    EXPECT_EQ(e, c.expected);
    // Only a refusal of access lets the receiver delete the update; it keeps it for the rest.
    EXPECT_EQ(os_error(Op::open, "update.bin", e).refused(), e == EACCES || e == EPERM);
  }
  // Elsewhere too an unknown error is this machine's, not "Invalid argument".
  EXPECT_EQ(native::errno_from(0x7777), EIO);
  EXPECT_EQ(native::errno_from(ERROR_CANT_RESOLVE_FILENAME), EIO);
}

// Only a reparse point that stands for the file's own data (kept elsewhere by a driver) is read as
// the file; a link, a junction, a socket, an alias or a tag not known here is refused.
TEST(WindowsReparsePoints, OnlyDataKeptElsewhereReadsAsTheFile) {
  const struct {
    DWORD tag;
    bool own_data;
  } cases[] = {
      {IO_REPARSE_TAG_SYMLINK, false},
      {IO_REPARSE_TAG_MOUNT_POINT, false},  // a junction
      {0xA000001D, false},                  // a symbolic link made by WSL
      {IO_REPARSE_TAG_AF_UNIX, false},
      {IO_REPARSE_TAG_APPEXECLINK, false},
      {0x80000024, false},  // a FIFO made by WSL
      {0x12345678, false},
      {0, false},
      {IO_REPARSE_TAG_CLOUD, true},
      {IO_REPARSE_TAG_CLOUD_1, true},
      {IO_REPARSE_TAG_CLOUD_F, true},
      {IO_REPARSE_TAG_DEDUP, true},
      {IO_REPARSE_TAG_WOF, true},
      {IO_REPARSE_TAG_HSM, true},
      {IO_REPARSE_TAG_HSM2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(native::holds_own_data(c.tag), c.own_data);
  }
}

}  // namespace
}  // namespace upd::platform
