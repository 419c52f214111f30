// POSIX files: checked transfers, exclusive creation and replacement by rename.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/file.h"
#include "platform/internal.h"
#include "platform/process.h"

namespace upd::platform {
namespace {

constexpr std::size_t COPY_CHUNK_SIZE = 1 << 20;

void fill_info(const struct stat& st, FileInfo* info) {
  info->size = static_cast<std::uint64_t>(st.st_size);
  info->mode = st.st_mode & 07777;
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  info->device = st.st_dev;
  info->inode = st.st_ino;
}

// Makes a rename in `dir` durable as far as the file system allows. Nothing is left to undo when
// this fails (some file systems cannot sync a directory at all), so it reports nothing.
void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::close() {
  int fd = fd_;
  fd_ = -1;
  // After a failed close(2) the descriptor is gone either way (Linux); never retry it.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_error(Op::close, path_, errno);
  return ok_status();
}

Status open_input(const std::string& path, File* out, FileInfo* info) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_error(Op::open, path, errno);
  File f(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(Op::stat, path, errno);
  if (!S_ISREG(st.st_mode)) return os_error(Op::stat, path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  fill_info(st, info);
  *out = std::move(f);
  return ok_status();
}

Status open_standard_input(File* out) {
  int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_error(Op::open, "-", errno);
  *out = File(fd, "-");
  return ok_status();
}

Status read_full(File& f, std::span<std::uint8_t> buffer, std::size_t* got) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::read(f.native_handle(), buffer.data() + done, buffer.size() - done);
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
    return ::write(f.native_handle(), p, n);
  });
}

Status write_at(File& f, std::uint64_t offset, std::span<const std::uint8_t> data) {
  return write_through(f, data, [&](const std::uint8_t* p, std::size_t n, std::size_t done) {
    return ::pwrite(f.native_handle(), p, n, static_cast<off_t>(offset + done));
  });
}

Status create_exclusive(const std::string& path, File* out) {
  std::string name = path;  // copied first: once the file exists, nothing may throw
  // O_EXCL refuses any existing entry, a dangling symbolic link included.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(Op::open, path, errno);
  *out = File(fd, std::move(name));
  return ok_status();
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return os_error(Op::remove, path, errno);
  return ok_status();
}

Status entry_info(const std::string& path, FileInfo* info) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_error(Op::stat, path, errno);
  fill_info(st, info);
  return ok_status();
}

Status duplicate(const File& f, File* out) {
  int fd = ::fcntl(f.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_error(Op::open, f.path(), errno);
  *out = File(fd, f.path());
  return ok_status();
}

Status copy_all(File& from, File& to, std::uint64_t expected_size) {
  TransferBuffer transfer;
  // At least one byte, so that the end of a file longer than expected still shows.
  const std::size_t size =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(expected_size, 1, COPY_CHUNK_SIZE));
  if (Status st = transfer.allocate(size); !st.ok()) return st;
  const std::span<std::uint8_t> buffer = transfer.bytes();
  for (off_t at = 0;;) {
    ssize_t n = ::pread(from.native_handle(), buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(Op::read, from.path(), errno);
    }
    if (n == 0) return ok_status();
    if (Status st = write_all(to, buffer.first(static_cast<std::size_t>(n))); !st.ok()) {
      return st;
    }
    at += n;
  }
}

Status resize_file(File& f, std::uint64_t size) {
  if (::ftruncate(f.native_handle(), static_cast<off_t>(size)) != 0) {
    return os_error(Op::write, f.path(), errno);
  }
  return ok_status();
}

Status lock_directory(const std::string& dir, File* lock) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(Op::open, dir, errno);
  File f(fd, dir);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return os_error(Op::lock, dir, errno);
  }
  *lock = std::move(f);
  return ok_status();
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status Replacement::commit(const FileInfo& like) {
  // Everything that allocates comes before the rename: after it, the run has succeeded.
  const std::string dir = directory_of(target_);
  const int fd = file_.native_handle();
  std::uint32_t mode = like.mode;
  if (::fchown(fd, like.uid, like.gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), like.gid) != 0) {
    // The group could not be kept: give no group the rights the original's group had.
    mode &= ~static_cast<std::uint32_t>(070);
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return os_error(Op::chmod, file_.path(), errno);
  // After the owner and mode, so that a crash cannot leave the new content with the wrong ones.
  if (::fsync(fd) != 0) return os_error(Op::sync, file_.path(), errno);
  if (Status st = file_.close(); !st.ok()) return st;
  {
    InterruptHold hold;
    if (::rename(file_.path().c_str(), target_.c_str()) != 0) {
      return os_error(Op::rename, target_, errno);
    }
    disarm();
  }
  // The new content is in place from here on. Reporting a failed directory sync as a failure
  // would tell the caller the old content is still there, and a second run would wrap the
  // wrapped file.
  sync_directory(dir);
  return ok_status();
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

std::string base_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_path(const std::string& dir, const std::string& name) { return dir + "/" + name; }

void remove_entry(const char* path) { ::unlink(path); }

void* allocate_aligned(std::size_t size, std::size_t alignment) {
  void* p = nullptr;
  return ::posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void free_aligned(void* p) { std::free(p); }

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace internal

}  // namespace upd::platform
