// Linux replacement: the new file given the old one's owner, attributes and mode, synced and
// renamed over it; an open file linked under a name of its own through /proc.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/internal.h"
#include "platform/native_linux.h"
#include "platform/process.h"
#include "platform/replacement.h"

namespace upd::platform {
namespace {

// Makes a rename in `dir` durable as far as the file system allows. Nothing is left to undo when
// this fails (some file systems cannot sync a directory, and a directory opened only as a path
// cannot be synced at all), so it reports nothing.
void sync_directory(const Directory& dir) { ::fsync(fd_of(dir)); }

// Gives the open file `fd` the new name `name` in `dirfd`: the file itself, whatever names it
// has now. Returns 0 or an errno.
int link_open_file(int fd, int dirfd, const char* name) {
  if (::linkat(AT_FDCWD, ProcName(fd).text, dirfd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  // Without /proc, only a process allowed to open any file by its handle may link one.
  if (errno == ENOENT && ::linkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

}  // namespace

Status TempFile::link(const File& file, const Directory& dir, std::string name) {
  File own;  // before the link: once the name exists, nothing may fail before it is registered
  if (Status st = duplicate(file, &own); !st.ok()) return st;
  FileInfo mine;
  if (Status st = file_info(own, &mine); !st.ok()) return st;
  const std::string path = internal::join_path(dir.path(), name);
  InterruptHold hold;
  if (const int error = link_open_file(fd_of(file), fd_of(dir), name.c_str()); error != 0) {
    return os_error(Op::rename, path, error);
  }
  dir_ = &dir;
  name_ = std::move(name);
  file_ = std::move(own);
  arm(mine);
  return ok_status();
}

Status Replacement::keep_as(const File& file, const Directory& dir, const std::string& name) {
  if (!temp_.armed()) return os_error(Op::rename, name, ENOENT);
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) return os_error(Op::stat, name, errno);
  // Whoever could open the file for writing while it was theirs, or open to others, may hold it
  // open still and change it at will: it is no longer only what this run verified.
  if (exposed_ || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return os_error(Op::rename, name, EPERM);
  }
  // The open file itself, never whatever its hidden name may lead to by now.
  if (const int error = link_open_file(fd_of(file), fd_of(dir), name.c_str()); error != 0) {
    return os_error(Op::rename, name, error);
  }
  struct stat there {};
  if (::fstatat(fd_of(dir), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      there.st_dev != st.st_dev || there.st_ino != st.st_ino) {
    return os_error(Op::changed, name, EBUSY);
  }
  discard();
  return ok_status();
}

Status Replacement::commit(File& old, const FileInfo& like) {
  File& f = temp_.file();
  const int fd = fd_of(f);
  std::uint32_t mode = like.mode;
  // From here on others may be able to open the new file: see keep_as.
  exposed_ = (like.mode & 022) != 0;
  if (::fchown(fd, like.uid, like.gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), like.gid) != 0) {
    // The group could not be kept: give no group the rights the old file's group had.
    mode &= ~static_cast<std::uint32_t>(070);
  }
  // After the owner, whose change would clear a file capability; before the mode, which then
  // also narrows an access list whose group could not be kept.
  if (Status st = copy_attributes(old, f); !st.ok()) return st;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return os_error(Op::chmod, f.path(), errno);
  // After the owner and mode, so that a crash cannot leave the new content with the wrong ones.
  if (::fsync(fd) != 0) return os_error(Op::sync, f.path(), errno);
  FileInfo mine;
  if (Status st = last_look(old, like, &mine); !st.ok()) return st;
  {
    InterruptHold hold;
    if (::renameat(fd_of(*dir_), temp_.name().c_str(), fd_of(*dir_), target_.c_str()) != 0) {
      return os_error(Op::rename, target_, errno);
    }
    // The work is done: an interrupt from here on would only hide that.
    hold_interrupts_until_exit();
    temp_.renamed();
  }
  // The new content is in place from here on. Reporting a failed directory sync as a failure
  // would tell the caller the old content is still there, and a second run would wrap the
  // wrapped file.
  sync_directory(*dir_);
  return placed(mine);
}

namespace internal {

// Eight hex digits' worth. Early in boot the kernel may have no randomness to give yet; the
// exclusive create keeps the name safe then, and the clock makes a clash with a leftover unlikely.
unsigned temp_tag() {
  unsigned tag = 0;
  if (::getrandom(&tag, sizeof tag, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof tag)) return tag;
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned>(now.tv_nsec) ^ (static_cast<unsigned>(::getpid()) << 12) ^
         static_cast<unsigned>(now.tv_sec);
}

}  // namespace internal

}  // namespace upd::platform
