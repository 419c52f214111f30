// Streaming the body of a large file in and out without filling the page cache with it.
//
// A run reads its input once and writes a new file that it syncs at once and never reads again:
// keeping either in the page cache buys nothing, and on a machine whose free memory is handed
// back to its host, taking fresh cache pages costs more than the disk does. Below
// STREAM_MIN_SIZE both classes use the plain calls, which cost least there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/file.h"
#include "platform/status.h"

namespace upd::platform {

// The smallest transfer, in bytes, for which the uncached ways pay (measured, see
// docs/performance.md).
inline constexpr std::uint64_t STREAM_MIN_SIZE = 4 << 20;

// Reads `f` from its current position on, as read_full does, about `expected` bytes in all. It
// may read ahead of what it hands out: the file's position is then past it.
class StreamReader {
 public:
  StreamReader(File& f, std::uint64_t expected)
      : file_(f), uncached_(expected >= STREAM_MIN_SIZE) {}
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Reads until `buffer` is full or the file ends; `*got` < buffer.size() means end of file.
  Status read(std::span<std::uint8_t> buffer, std::size_t* got);
  // The same from `offset`, as read_at does; the position is neither used nor moved.
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer, std::size_t* got);
  // Every byte read so far was known to be in the page cache: none waited for the disk.
  bool all_cached() const { return all_cached_; }

 private:
  Status fetch(bool at_position, std::uint64_t offset, std::span<std::uint8_t> buffer,
               std::size_t* got);

  File& file_;
  bool uncached_;
  bool all_cached_ = true;
  // Read ahead of the caller: `held_` bytes from `used_` on, from file offset `held_offset_`
  // (which only reads at an offset use).
  void* ahead_ = nullptr;
  std::size_t used_ = 0;
  std::size_t held_ = 0;
  std::uint64_t held_offset_ = 0;
};

// The part of a file that the page cache holds, mapped read-only so that a pass that only reads
// it needs no copy. Windows of CachedView::WINDOW bytes at most; each map() replaces the last.
class CachedView {
 public:
  // A mapped window adds this much to the resident memory while it lasts.
  static constexpr std::size_t WINDOW = 2 << 20;

  explicit CachedView(File& f) : file_(f) {}
  ~CachedView();
  CachedView(const CachedView&) = delete;
  CachedView& operator=(const CachedView&) = delete;

  // `size` bytes (at most WINDOW) from `offset`, straight from the page cache, when all of them
  // are there; else (or where the system maps no files) an empty span: read them instead.
  std::span<const std::uint8_t> map(std::uint64_t offset, std::size_t size);
  // The file was cut short under the last window: its lost pages read as zeros, so what was
  // taken from it is void.
  bool cut_short() const;

 private:
  void unmap();

  File& file_;
  void* base_ = nullptr;
  std::size_t length_ = 0;
};

// Writes the body of a new file, `expected` bytes more or less, from `offset` on. Every write is
// checked; a way of writing the file system refuses is given up at that refusal, for the rest of
// the run, and the refused bytes written the next way. finish() must follow the last write(): it
// writes what is still held back and leaves the file as any other, ready for a write_at (a
// header) and the sync before its rename, which stays the caller's, or for more writes, which
// go on from where the last one ended.
class StreamWriter {
 public:
  StreamWriter(File& f, std::uint64_t offset, std::uint64_t expected);
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Appends `data`; a short write is an error (ENOSPC, EFBIG), as with write_all.
  Status write(std::span<const std::uint8_t> data);
  Status finish();

 private:
  enum class Way { undecided, cached, uncached, direct };
  Status choose();
  Status put(std::span<const std::uint8_t> blocks, std::uint64_t at, bool aligned,
             std::size_t* done);
  Status flush_stage(bool last);

  File& file_;
  std::uint64_t offset_;  // where the next byte goes
  std::uint64_t expected_;
  Way way_ = Way::undecided;
  // The uncached ways: whole aligned blocks gathered here, the first at stage_offset_.
  void* stage_ = nullptr;
  std::size_t staged_ = 0;
  std::uint64_t stage_offset_ = 0;
  bool direct_on_ = false;  // O_DIRECT is set on the file
};

// Standard output for content of any length, as updinfo -c writes it. Plain writes, as
// stdout_write_all makes them, until STREAM_MIN_SIZE bytes have gone out; from there on, where
// standard output is a regular file opened without O_APPEND at a position the system reports, a
// StreamWriter from that position, and plain writes still anywhere else (a pipe, a terminal, a
// file opened for appending). Failures read "standard output".
class StdoutStream {
 public:
  StdoutStream();
  ~StdoutStream();
  StdoutStream(const StdoutStream&) = delete;
  StdoutStream& operator=(const StdoutStream&) = delete;

  Status write(std::span<const std::uint8_t> data);
  // Writes what is held back, so that a failure shows where plain writes would show it, and
  // leaves the file position after the last byte written, where plain writes leave it; also after
  // a failed write, which ends the output. More writes may follow, from wherever the position
  // is then.
  Status finish();

 private:
  // Whether standard output takes a StreamWriter, decided once; opens file_ on it.
  bool take_writer();

  std::uint64_t plain_ = 0;  // bytes written plainly
  bool decided_ = false;
  bool failed_ = false;
  File file_;                // standard output's file opened anew, for the writer
  std::uint64_t start_ = 0;  // where the writer's first byte went
  std::uint64_t given_ = 0;  // bytes given to the writer
  bool resume_ = false;      // finish() was called: the next write takes the position again
  std::optional<StreamWriter> writer_;
};

}  // namespace upd::platform
