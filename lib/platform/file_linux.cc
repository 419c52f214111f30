// Linux files: opened through /proc as the entry examined, checked reads and writes, exclusive
// creation, extended attributes and the directory lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/internal.h"
#include "platform/native_linux.h"

namespace upd::platform {
namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void fill_info(const struct stat& st, FileInfo* info) {
  info->size = static_cast<std::uint64_t>(st.st_size);
  info->mode = st.st_mode & 07777;
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  info->device = st.st_dev;
  info->inode = st.st_ino;
  info->links = st.st_nlink;
  info->regular = S_ISREG(st.st_mode);
  info->modified_ns = nanoseconds(st.st_mtim);
  info->changed_ns = nanoseconds(st.st_ctim);
}

int kind_error(mode_t mode) {
  if (S_ISDIR(mode)) return EISDIR;
  if (S_ISLNK(mode)) return ELOOP;
  return EINVAL;
}

// Opens the regular file `name` in `dirfd` for reading (`path` names it in reports). The entry is
// first opened as a path only, which acts on nothing, and examined; what is then opened for
// reading is that same file, reached through its descriptor. Without /proc there is no such way:
// the name, opened again, may by then lead to a FIFO or a device, whose open can act, so the file
// is refused.
Status open_regular(int dirfd, const char* name, bool follow, const std::string& path, File* out,
                    FileInfo* info) {
  std::string owned = path;
  const int nofollow = follow ? 0 : O_NOFOLLOW;
  const int probe = ::openat(dirfd, name, O_PATH | nofollow | O_CLOEXEC);
  if (probe < 0) return os_error(Op::open, path, errno);
  File held(probe, path);
  struct stat examined {};
  if (::fstat(probe, &examined) != 0) return os_error(Op::stat, path, errno);
  if (!S_ISREG(examined.st_mode)) return os_error(Op::stat, path, kind_error(examined.st_mode));
  // O_NONBLOCK: an open that another process's lease on the file would hold up fails instead.
  constexpr int READ_FLAGS = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  const int fd = ::open(ProcName(probe).text, READ_FLAGS);
  // The probe is open, so its name is missing only where /proc is.
  if (fd < 0) return os_error(Op::open, path, errno == ENOENT ? EOPNOTSUPP : errno);
  File f(fd, std::move(owned));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(Op::stat, path, errno);
  if (st.st_dev != examined.st_dev || st.st_ino != examined.st_ino) {
    return os_error(Op::stat, path, S_ISREG(st.st_mode) ? EBUSY : kind_error(st.st_mode));
  }
  fill_info(st, info);
  *out = std::move(f);
  return ok_status();
}

// The value of attribute `name` of `fd`; false with errno set on failure.
bool get_attribute(int fd, const char* name, std::vector<char>* value) {
  for (;;) {
    const ssize_t need = ::fgetxattr(fd, name, nullptr, 0);
    if (need < 0) return false;
    value->resize(static_cast<std::size_t>(need));
    const ssize_t n = ::fgetxattr(fd, name, value->data(), value->size());
    if (n >= 0) {
      value->resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;  // else it grew in between: ask again
  }
}

constexpr const char* ACCESS_LIST = "system.posix_acl_access";

bool is_access_list(const char* name) {
  return std::strcmp(name, ACCESS_LIST) == 0 || std::strcmp(name, "system.nfs4_acl") == 0;
}

}  // namespace

Status open_directory(const std::string& path, Directory* out) {
  Directory d;
  d.path_ = path;  // copied first: once the directory is open, nothing may throw
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory this user may search and write but not list still holds files it may replace.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(Op::open, path, errno);
  d.handle_ = fd;
  *out = std::move(d);
  return ok_status();
}

Status split_path(const std::string& path, std::string* dir, std::string* name) {
  const std::size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return os_error(Op::stat, path, EISDIR);
  if (slash == std::string::npos) {
    dir->assign(1, '.');
  } else {
    dir->assign(path, 0, slash == 0 ? 1 : slash);  // "/name" lies in "/"
  }
  *name = std::move(base);
  return ok_status();
}

Status open_input(const Directory& dir, const std::string& name, File* out, FileInfo* info) {
  return open_regular(fd_of(dir), name.c_str(), false, internal::join_path(dir.path(), name), out,
                      info);
}

Status open_input(const std::string& path, File* out, FileInfo* info) {
  return open_regular(AT_FDCWD, path.c_str(), true, path, out, info);
}

Status open_standard_input(File* out) {
  int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_error(Op::open, "-", errno);
  *out = File(fd, "-");
  return ok_status();
}

namespace {

// Repeats `get(bytes, count, done)`, a read(2)-like call, until `buffer` is full or the file ends.
template <typename Get>
Status read_through(File& f, std::span<std::uint8_t> buffer, std::size_t* got, Get get) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = get(buffer.data() + done, buffer.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *got = done;
      return os_error(Op::read, f.path(), errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  *got = done;
  return ok_status();
}

}  // namespace

Status read_full(File& f, std::span<std::uint8_t> buffer, std::size_t* got) {
  return read_through(f, buffer, got, [&](std::uint8_t* p, std::size_t n, std::size_t) {
    return ::read(fd_of(f), p, n);
  });
}

Status read_at(File& f, std::uint64_t offset, std::span<std::uint8_t> buffer, std::size_t* got) {
  return read_through(f, buffer, got, [&](std::uint8_t* p, std::size_t n, std::size_t done) {
    return ::pread(fd_of(f), p, n, static_cast<off_t>(offset + done));
  });
}

Status file_info(const File& f, FileInfo* info) {
  struct stat st {};
  if (::fstat(fd_of(f), &st) != 0) return os_error(Op::stat, f.path(), errno);
  fill_info(st, info);
  return ok_status();
}

namespace {

// Repeats `put(bytes, count, done)`, a write(2)-like call, until all of `data` is written; a
// write that makes no progress is a full disk.
template <typename Put>
Status write_through(File& f, std::span<const std::uint8_t> data, Put put) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = put(data.data() + done, data.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(Op::write, f.path(), errno);
    }
    if (n == 0) return os_error(Op::write, f.path(), ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

}  // namespace

Status write_all(File& f, std::span<const std::uint8_t> data) {
  return write_through(f, data, [&](const std::uint8_t* p, std::size_t n, std::size_t) {
    return ::write(fd_of(f), p, n);
  });
}

Status write_at(File& f, std::uint64_t offset, std::span<const std::uint8_t> data) {
  return write_through(f, data, [&](const std::uint8_t* p, std::size_t n, std::size_t done) {
    return ::pwrite(fd_of(f), p, n, static_cast<off_t>(offset + done));
  });
}

Status create_exclusive(const Directory& dir, const std::string& name, File* out) {
  std::string path = internal::join_path(dir.path(), name);  // first: once made, nothing may throw
  // O_EXCL refuses any existing entry, a dangling symbolic link included.
  int fd =
      ::openat(fd_of(dir), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(Op::open, path, errno);
  *out = File(fd, std::move(path));
  return ok_status();
}

Status remove_file(const Directory& dir, const std::string& name) {
  if (::unlinkat(fd_of(dir), name.c_str(), 0) != 0) return os_error(Op::remove, name, errno);
  return ok_status();
}

Status entry_info(const Directory& dir, const std::string& name, FileInfo* info) {
  struct stat st {};
  if (::fstatat(fd_of(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return os_error(Op::stat, name, errno);
  }
  fill_info(st, info);
  return ok_status();
}

Status copy_attributes(const File& from, File& to) {
  const int in = fd_of(from);
  std::vector<char> names(256);
  for (;;) {
    const ssize_t n = ::flistxattr(in, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<std::size_t>(n));
      break;
    }
    if (errno == ENOTSUP) {  // a file system without attributes
      names.clear();
      break;
    }
    if (errno != ERANGE) return os_error(Op::read, from.path(), errno);
    const ssize_t need = ::flistxattr(in, nullptr, 0);
    if (need < 0) return os_error(Op::read, from.path(), errno);
    names.resize(static_cast<std::size_t>(need) + 1);
  }
  std::vector<char> value;
  bool has_list = false;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    if (!get_attribute(in, name, &value)) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return os_error(Op::read, from.path(), errno);
    }
    if (::fsetxattr(fd_of(to), name, value.data(), value.size(), 0) == 0) {
      has_list = has_list || std::strcmp(name, ACCESS_LIST) == 0;
      continue;
    }
    const int error = errno;
    if (is_access_list(name)) return os_error(Op::chmod, to.path(), error);
    // Attributes of a namespace this process may not write (trusted.*, security.* without
    // privilege) stay behind, as they would in a copy it made.
    if (error == EPERM || error == EACCES || error == ENOTSUP || error == EINVAL) continue;
    return os_error(Op::write, to.path(), error);
  }
  // A new file inherits its directory's default access list, whose entries the mode set next
  // would bring to life (its mask follows the group bits): the file gets FILE's list, or none.
  if (!has_list && ::fremovexattr(fd_of(to), ACCESS_LIST) != 0 && errno != ENODATA &&
      errno != ENOTSUP) {
    return os_error(Op::chmod, to.path(), errno);
  }
  return ok_status();
}

Status duplicate(const File& f, File* out) {
  int fd = ::fcntl(fd_of(f), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_error(Op::open, f.path(), errno);
  *out = File(fd, f.path());
  return ok_status();
}

Status resize_file(File& f, std::uint64_t size) {
  if (::ftruncate(fd_of(f), static_cast<off_t>(size)) != 0) {
    return os_error(Op::write, f.path(), errno);
  }
  return ok_status();
}

DirectoryLock::~DirectoryLock() {
  if (handle_ != NO_HANDLE) ::close(static_cast<int>(handle_));
}

Status DirectoryLock::lock(const Directory& dir, std::chrono::milliseconds wait) {
  // A description of its own: the lock goes with it, whatever else holds the directory open.
  const int fd = ::openat(fd_of(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(Op::open, dir.path(), errno);
  handle_ = fd;
  // Tried again and again rather than waited for: anyone who may read the directory can take
  // the lock and keep it, so the wait must end. The number of tries bounds it, not a clock.
  constexpr long STEP_MS = 50;
  const long tries = wait.count() / STEP_MS + 1;
  for (long n = 1;; ++n) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return ok_status();
    if (errno != EWOULDBLOCK && errno != EINTR) return os_error(Op::lock, dir.path(), errno);
    if (n >= tries) return os_error(Op::lock, dir.path(), EWOULDBLOCK);
    const struct timespec step { 0, STEP_MS * 1000000 };
    ::nanosleep(&step, nullptr);  // cut short by a signal, the next try only comes sooner
  }
}

namespace internal {

std::string join_path(const std::string& dir, const std::string& name) {
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

int remove_if_same(const Directory& dir, const char* name, std::uint64_t device,
                   std::uint64_t inode) {
  struct stat st {};
  if (::fstatat(fd_of(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // Who can put another entry here between this look and the removal may write the directory,
  // and remove that entry anyway.
  if (!S_ISREG(st.st_mode) || st.st_dev != device || st.st_ino != inode) return EBUSY;
  return ::unlinkat(fd_of(dir), name, 0) == 0 ? 0 : errno;
}

void* allocate_aligned(std::size_t size, std::size_t alignment) {
  void* p = nullptr;
  return ::posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void free_aligned(void* p) { std::free(p); }

// Linux closes the descriptor even when close(2) fails, EINTR included.
int close_handle(std::intptr_t handle) {
  return ::close(static_cast<int>(handle)) == 0 || errno == EINTR ? 0 : errno;
}

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace internal

}  // namespace upd::platform
