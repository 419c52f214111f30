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
};

// Opens an existing regular file for reading. Anything else (a directory, a device) fails with
// op stat, so nothing blocks on a FIFO or reads a terminal.
Status open_input(const std::string& path, File* out, FileInfo* info);

// A handle of its own on standard input, with the path "-", for reading it as a stream to its end.
Status open_standard_input(File* out);

// Reads until `buffer` is full or the file ends; `*got` < buffer.size() means end of file.
Status read_full(File& f, std::span<std::uint8_t> buffer, std::size_t* got);

// Writes all of `data` at the current position; a short write is an error (ENOSPC, EFBIG).
Status write_all(File& f, std::span<const std::uint8_t> data);

// Writes all of `data` at `offset`; the file's position is neither used nor moved.
Status write_at(File& f, std::uint64_t offset, std::span<const std::uint8_t> data);

// Creates `path` exclusively (mode 0600, read-write), failing if any entry of that name exists;
// a symbolic link there is never followed.
Status create_exclusive(const std::string& path, File* out);

Status remove_file(const std::string& path);

// What the entry `path` itself is; a symbolic link is described, not followed.
Status entry_info(const std::string& path, FileInfo* info);

// A second handle on the same open file, still usable after `f` is closed.
Status duplicate(const File& f, File* out);

// Writes the whole content of `from`, from its first byte, at the current position of `to`.
// Works in bounded memory, no more than `expected_size` (the length `from` should have) needs; the
// position of `from` is not used. A buffer that cannot be had fails with op read and ENOMEM.
Status copy_all(File& from, File& to, std::uint64_t expected_size);

// Cuts or extends the file to `size` bytes.
Status resize_file(File& f, std::uint64_t size);

// Holds an exclusive advisory lock on directory `dir` for as long as `*lock` stays open.
// Blocks until the lock is free.
Status lock_directory(const std::string& dir, File* lock);

// The directory part of `path` ("." for a bare name).
std::string directory_of(const std::string& path);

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

// A new file that will take the place of `target` in one step. Until commit() succeeds the target
// is untouched; the temporary file is removed on destruction, and by an interrupt (see
// prepare_process), unless it was committed or kept.
class Replacement {
 public:
  Replacement() = default;
  ~Replacement();
  // Not movable: the interrupt handler holds a pointer to the temporary file's name.
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Creates the temporary file exclusively (mode 0600) in the directory of `target`.
  Status create_beside(const std::string& target);
  // Takes `file`, already created at its own path, as the replacement for `target`. Never
  // throws, so the caller copies `target` before it creates the file.
  void adopt(File file, std::string target);

  File& file() { return file_; }
  const std::string& temp_path() const { return file_.path(); }

  // Gives the file the permission bits and, where the process may, the owner and group of `like`,
  // flushes it to disk, closes it, renames it over the target and syncs the directory.
  // On failure the target is as it was; a rename across file systems fails with op rename and
  // EXDEV. Once the rename is done the result is success, even when the directory sync fails.
  Status commit(const FileInfo& like);

  // Leaves the temporary file where it is from now on.
  void keep();

 private:
  void arm();
  void disarm();

  File file_;
  std::string target_;
  bool armed_ = false;  // the temporary file is ours to remove
  int cleanup_slot_ = -1;
};

}  // namespace upd::platform
