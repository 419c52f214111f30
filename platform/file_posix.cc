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
#include <cstdio>
#include <cstdlib>

#include "platform/file.h"
#include "platform/process.h"

namespace upd::platform {
namespace {

// Leaves room for the prefix and suffix of a temporary name within NAME_MAX (255).
constexpr std::size_t MAX_BASE_IN_TEMP_NAME = 200;
constexpr std::size_t COPY_CHUNK_SIZE = 1 << 20;

void fill_info(const struct stat& st, FileInfo* info) {
  info->size = static_cast<std::uint64_t>(st.st_size);
  info->mode = st.st_mode & 07777;
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  info->device = st.st_dev;
  info->inode = st.st_ino;
}

std::string base_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes a rename in `dir` durable as far as the file system allows. Nothing is left to undo when
// this fails (some file systems cannot sync a directory at all), so it reports nothing.
void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Eight hex digits for a temporary name that another user cannot guess and plant first. Early in
// boot the kernel may have no randomness to give yet; the exclusive create keeps the name safe
// then, and the clock makes a clash with a leftover unlikely.
unsigned temp_tag() {
  unsigned tag = 0;
  if (::getrandom(&tag, sizeof tag, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof tag)) return tag;
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned>(now.tv_nsec) ^ (static_cast<unsigned>(::getpid()) << 12) ^
         static_cast<unsigned>(now.tv_sec);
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

Status write_all(File& f, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(f.native_handle(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(Op::write, f.path(), errno);
    }
    if (n == 0) return os_error(Op::write, f.path(), ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

Status write_at(File& f, std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(f.native_handle(), data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(Op::write, f.path(), errno);
    }
    if (n == 0) return os_error(Op::write, f.path(), ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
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

TransferBuffer::~TransferBuffer() { std::free(storage_); }

Status TransferBuffer::allocate(std::size_t size) {
  std::free(storage_);
  storage_ = nullptr;
  bytes_ = {};
  if (size == 0) return ok_status();
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Uninitialized on purpose: clearing a 1 MiB chunk took a fifth of a run on a small file.
  if (size > SIZE_MAX - page || ::posix_memalign(&storage_, page, size + page / 2) != 0) {
    storage_ = nullptr;
    return os_error(Op::read, "", ENOMEM);
  }
  bytes_ = std::span(static_cast<std::uint8_t*>(storage_) + page / 2, size);
  return ok_status();
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Replacement::~Replacement() {
  if (armed_) {
    file_.close();
    ::unlink(file_.path().c_str());
  }
  disarm();
}

Status Replacement::create_beside(const std::string& target) {
  const std::string dir = directory_of(target);
  const std::string base = base_of(target).substr(0, MAX_BASE_IN_TEMP_NAME);
  std::string owned_target = target;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    snprintf(suffix, sizeof suffix, ".%08x.tmp", temp_tag());
    File f;
    // An interrupt between creating the file and registering it for removal would leave it.
    InterruptHold hold;
    Status st = create_exclusive(dir + "/." + base + suffix, &f);
    if (st.ok()) {
      adopt(std::move(f), std::move(owned_target));
      return st;
    }
    if (st.error != EEXIST) return st;
  }
  return os_error(Op::open, dir, EEXIST);
}

void Replacement::adopt(File file, std::string target) {
  file_ = std::move(file);
  target_ = std::move(target);
  arm();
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

void Replacement::keep() { disarm(); }

void Replacement::arm() {
  armed_ = true;
  cleanup_slot_ = register_cleanup(file_.path().c_str());
}

void Replacement::disarm() {
  armed_ = false;
  unregister_cleanup(cleanup_slot_);
  cleanup_slot_ = -1;
}

}  // namespace upd::platform
