// The Windows platform's decisions that no program run under wine can reach: errors and reparse
// points that wine never produces, another account holding the receivers' lock, and names
// another account swaps.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/file.h"
#include "platform/native_windows.h"
#include "platform/replacement.h"
#include "platform/status.h"
#include "tests/support/files.h"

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

using test::ScratchDir;

std::string hidden_beside(const ScratchDir& dir, const std::string& target) {
  for (const std::string& e : dir.entries()) {
    if (e.rfind("." + target + ".", 0) == 0) return e;
  }
  return "";
}

// The receivers' lock is a named mutex that any account may open and keep: a run waits for it a
// bounded time only, then fails with EWOULDBLOCK. (Another thread stands for the other account:
// the same thread would take the mutex again.)
TEST(WindowsLock, ALockHeldElsewhereIsWaitedForABoundedTime) {
  ScratchDir scratch;
  Directory dir;
  ASSERT_TRUE(open_directory(scratch.path(), &dir).ok());
  DirectoryLock held;
  ASSERT_TRUE(held.lock(dir, std::chrono::milliseconds(1000)).ok());
  Status st;
  std::thread other([&] {
    Directory same;
    if (!open_directory(scratch.path(), &same).ok()) return;
    DirectoryLock lock;
    st = lock.lock(same, std::chrono::milliseconds(200));
  });
  other.join();
  EXPECT_EQ(st.op, Op::lock);
  EXPECT_EQ(st.error, EWOULDBLOCK);
}

// A temporary name that another account has given to a file of its own since is left to that
// file: removals go by the file made, never by the name alone.
TEST(WindowsNames, TemporaryNameGivenToAnotherFileStays) {
  ScratchDir scratch;
  Directory dir;
  ASSERT_TRUE(open_directory(scratch.path(), &dir).ok());
  {
    TempFile temp;
    ASSERT_TRUE(temp.create(dir, "temp.xxx").ok());
    ASSERT_TRUE(MoveFileExW(native::file_path(scratch / "temp.xxx").c_str(),
                            native::file_path(scratch / "moved").c_str(), 0));
    test::write_file(scratch / "temp.xxx", "another account's file");
  }  // removes its file, were the name still the file's
  EXPECT_EQ(test::read_file(scratch / "temp.xxx"), "another account's file");
  FileInfo moved;
  ASSERT_TRUE(entry_info(dir, "moved", &moved).ok());
  EXPECT_EQ(remove_same_file(dir, "temp.xxx", moved).error, EBUSY);
  EXPECT_TRUE(test::exists(scratch / "temp.xxx"));
  EXPECT_TRUE(remove_same_file(dir, "moved", moved).ok());
  EXPECT_FALSE(test::exists(scratch / "moved"));
}

// The replacement's hidden name given to another file before the move: what takes the target's
// place is the file written, or nothing (a failed rename, or a file that changed), never the
// other file.
TEST(WindowsNames, ReplacementMovesOnlyTheFileItWrote) {
  ScratchDir scratch;
  Directory dir;
  ASSERT_TRUE(open_directory(scratch.path(), &dir).ok());
  test::write_file(scratch / "target", "the old content");
  File old;
  FileInfo like;
  ASSERT_TRUE(open_input(dir, "target", &old, &like).ok());
  Replacement out;
  ASSERT_TRUE(out.create_beside(dir, "target").ok());
  const std::string content = "the new content";
  ASSERT_TRUE(
      write_all(out.file(), {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()})
          .ok());
  const std::string hidden = hidden_beside(scratch, "target");
  ASSERT_FALSE(hidden.empty());
  ASSERT_TRUE(MoveFileExW(native::file_path(scratch / hidden).c_str(),
                          native::file_path(scratch / "stolen").c_str(), 0));
  test::write_file(scratch / hidden, "another account's file");
  const Status st = out.commit(old, like);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(st.op == Op::rename || st.op == Op::changed) << static_cast<int>(st.op);
  EXPECT_EQ(test::read_file(scratch / "target"), "the old content");
  EXPECT_EQ(test::read_file(scratch / hidden), "another account's file");
}

}  // namespace
}  // namespace upd::platform
