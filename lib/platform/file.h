// Files as the programs need them: opened as the entry examined, checked reads and writes,
// directories and a lock among runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/status.h"

namespace upd::platform {

// A handle of the OS, held as an integer: a descriptor on POSIX, a HANDLE on Windows.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle NO_HANDLE = -1;

// A handle of the OS and the path it was opened by, closed on destruction: what File and
// Directory share.
class OwnedHandle {
 public:
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  const std::string& path() const { return path_; }
  NativeHandle native_handle() const { return handle_; }

 protected:
  OwnedHandle() = default;
  OwnedHandle(NativeHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  OwnedHandle(OwnedHandle&& other) noexcept;
  OwnedHandle& operator=(OwnedHandle&& other) noexcept;
  ~OwnedHandle();

  NativeHandle handle_ = NO_HANDLE;
  std::string path_;
};

// An open file handle that closes itself; close() reports the result when it matters.
class File : public OwnedHandle {
 public:
  File() = default;
  File(NativeHandle handle, std::string path) : OwnedHandle(handle, std::move(path)) {}
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  Status close();
};

struct FileInfo {
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits only
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  bool regular = false;
  std::int64_t modified_ns = 0;  // modification time
  std::int64_t changed_ns = 0;   // status change time (0 where the system keeps none)

  bool same_file(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
  // Neither written, resized nor otherwise changed since `before` was taken of the same file.
  bool unchanged_since(const FileInfo& before) const {
    return same_file(before) && size == before.size && modified_ns == before.modified_ns &&
           changed_ns == before.changed_ns;
  }
};

// An open directory, the anchor of every later call on the entries in it: once it is open,
// renaming or swapping a directory on its path can no longer redirect those calls.
class Directory : public OwnedHandle {
 public:
  Directory() = default;
  Directory(Directory&&) noexcept = default;
  Directory& operator=(Directory&&) noexcept = default;

 private:
  friend Status open_directory(const std::string& path, Directory* out);
};

// Opens the directory `path` ("." for the current one).
Status open_directory(const std::string& path, Directory* out);

// Splits `path` into its directory ("." for a bare name) and its last component. A last
// component that cannot name a file ("", ".", "..", as in "dir/") fails with op stat and EISDIR.
Status split_path(const std::string& path, std::string* dir, std::string* name);

// Opens the regular file `name` in `dir` for reading. The entry is examined before anything is
// opened: a symbolic link fails with op stat and ELOOP, a directory with EISDIR, anything else
// that is not a regular file with EINVAL, so no device, FIFO or socket is ever opened, and the
// file opened is the one examined.
Status open_input(const Directory& dir, const std::string& name, File* out, FileInfo* info);

// Opens the regular file `path` for reading, following symbolic links; anything else (a
// directory, a device, a FIFO) fails with op stat without being opened, as above.
Status open_input(const std::string& path, File* out, FileInfo* info);

// A handle of its own on standard input, with the path "-", for reading it as a stream to its end.
Status open_standard_input(File* out);

// Reads until `buffer` is full or the file ends; `*got` < buffer.size() means end of file.
Status read_full(File& f, std::span<std::uint8_t> buffer, std::size_t* got);

// Writes all of `data` at the current position; a short write is an error (ENOSPC, EFBIG).
Status write_all(File& f, std::span<const std::uint8_t> data);

// Writes all of `data` at `offset`; the file's position is neither used nor moved.
Status write_at(File& f, std::uint64_t offset, std::span<const std::uint8_t> data);

// Reads from `offset` until `buffer` is full or the file ends; the position is neither used nor
// moved.
Status read_at(File& f, std::uint64_t offset, std::span<std::uint8_t> buffer, std::size_t* got);

// What `f` is now.
Status file_info(const File& f, FileInfo* info);

// Creates `name` in `dir` exclusively (mode 0600, read-write), failing if any entry of that name
// exists; a symbolic link there is never followed.
Status create_exclusive(const Directory& dir, const std::string& name, File* out);

// Removes the entry `name` from `dir`, whatever it is (never what a link points to).
Status remove_file(const Directory& dir, const std::string& name);

// Removes `name` from `dir` only while it still is the regular file `expected` (its device and
// inode): an entry put there by someone else in the meantime stays. Fails with op remove and
// EBUSY when it is not.
Status remove_same_file(const Directory& dir, const std::string& name, const FileInfo& expected);

// What the entry `name` in `dir` itself is; a symbolic link is described, not followed.
Status entry_info(const Directory& dir, const std::string& name, FileInfo* info);

// Gives `to` the extended attributes of `from`, its access control lists among them. Attributes
// this process may not set are left out, except an access control list: without it the new file
// could be open to users the old one shut out, so failing to set one is an error (op chmod).
Status copy_attributes(const File& from, File& to);

// A second handle on the same open file, still usable after `f` is closed.
Status duplicate(const File& f, File* out);

// Cuts or extends the file to `size` bytes.
Status resize_file(File& f, std::uint64_t size);

// An exclusive lock on a directory among the runs that take it, held until it is destroyed. It is
// advisory: it orders those runs, not other programs.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Takes the lock on `dir`, waiting while another holds it, but no longer than about `wait`:
  // then it fails with op lock and EWOULDBLOCK.
  Status lock(const Directory& dir, std::chrono::milliseconds wait);

 private:
  // What the lock is held through: a descriptor of the directory (POSIX), a named mutex (Windows).
  NativeHandle handle_ = NO_HANDLE;
};

}  // namespace upd::platform
