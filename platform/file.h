// Files as the programs need them: checked reads and writes, and replacing a file in one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/status.h"

namespace upd::platform {

// An open file handle that closes itself; close() reports the result when it matters.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  int native_handle() const { return fd_; }
  Status close();

 private:
  int fd_ = -1;
  std::string path_;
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
class Directory {
 public:
  Directory() = default;
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  const std::string& path() const { return path_; }  // as it was opened
  std::intptr_t native_handle() const { return handle_; }

 private:
  friend Status open_directory(const std::string& path, Directory* out);
  std::intptr_t handle_ = -1;
  std::string path_;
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

// Writes the whole content of `from`, from its first byte, into the new, empty file `to`.
// Works in bounded memory, no more than `expected_size` (the length `from` should have) needs; the
// position of `from` is not used. A buffer that cannot be had fails with op read and ENOMEM.
Status copy_all(File& from, File& to, std::uint64_t expected_size);

// Cuts or extends the file to `size` bytes.
Status resize_file(File& f, std::uint64_t size);

// Holds an exclusive advisory lock on directory `dir` for as long as `*lock` stays open.
// Blocks until the lock is free.
Status lock_directory(const Directory& dir, File* lock);

// A buffer for moving file data through memory, placed half a page past a page boundary. The
// kernel's copies between it and the page cache then never have their source and destination
// just apart modulo the page size, which halves their speed on some CPUs.
class TransferBuffer {
 public:
  TransferBuffer() = default;
  ~TransferBuffer();
  TransferBuffer(const TransferBuffer&) = delete;
  TransferBuffer& operator=(const TransferBuffer&) = delete;

  // Makes bytes() `size` bytes long, with unspecified content: nothing is spent clearing memory
  // that the first read overwrites. Fails with op read and ENOMEM, leaving bytes() empty.
  Status allocate(std::size_t size);
  std::span<std::uint8_t> bytes() { return bytes_; }

 private:
  void* storage_ = nullptr;
  std::span<std::uint8_t> bytes_;
};

// A file created under a name of its own in a directory, removed again on destruction and by an
// interrupt (see prepare_process) unless it was kept or handed on. Not movable: the interrupt
// handler holds pointers to its directory and name. The directory must outlive it.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates `name` in `dir` exclusively, mode 0600.
  Status create(const Directory& dir, std::string name);
  // Gives the open file `file` the new name `name` in `dir`, without copying it; fails with op
  // rename and EXDEV when `dir` lies on another file system.
  Status link(const File& file, const Directory& dir, std::string name);

  bool is_open() const { return file_.is_open(); }
  bool armed() const { return armed_; }
  File& file() { return file_; }
  const std::string& name() const { return name_; }

  // Removes the file now, as long as its name still leads to it; after that it is nameless.
  Status remove();
  // Leaves the file where it is from now on.
  void keep();
  // The file has been renamed: nothing is left to remove.
  void renamed() { disarm(); }
  // Closes the file, removes it unless it was kept or renamed, and leaves this empty.
  void reset();

 private:
  void arm();
  void disarm();

  const Directory* dir_ = nullptr;
  std::string name_;
  File file_;
  bool armed_ = false;  // the name is ours to remove
  int cleanup_slot_ = -1;
};

// A new file that will take the place of `target` in `dir` in one step, under a hidden name
// ".TARGET.XXXXXXXX.tmp" beside it until then. Until commit() succeeds the target is untouched;
// the new file is removed on destruction and by an interrupt unless it was committed.
class Replacement {
 public:
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Creates the new file empty.
  Status create_beside(const Directory& dir, const std::string& target);
  // Makes the open file `file` the new file, without copying; fails with op rename and EXDEV
  // when `dir` lies on another file system than `file`.
  Status link_beside(const File& file, const Directory& dir, const std::string& target);
  // Removes the new file now, leaving the Replacement empty for another try.
  void discard();
  // Gives the new file, not committed, the name `name` in `dir` (on the same file system) instead
  // of its hidden one, unless that name is taken, and leaves it there.
  Status keep_as(const Directory& dir, const std::string& name);

  File& file() { return temp_.file(); }

  // Gives the new file the owner and group (where the process may), the extended attributes and
  // the permission bits of `old`, the file it replaces, whose state at the start is `like`;
  // flushes it to disk, renames it over the target and syncs the directory. Just before the
  // rename, `old` must still be under the target's name and unchanged since `like` (size, times),
  // else the run fails with op changed and the target stays; then `old` is closed. On failure the
  // target is as it was. Once the rename is done, interrupts are held until the process exits,
  // and the result is success as long as the target then is the new file, even when the
  // directory sync fails.
  Status commit(File& old, const FileInfo& like);

 private:
  TempFile temp_;
  const Directory* dir_ = nullptr;
  std::string target_;
};

}  // namespace upd::platform
