// Direct writes of one file with several in flight (io_uring on Linux); for platform/ only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"
#include "platform/status.h"

namespace upd::platform::internal {

// Blocks of BLOCK_BYTES, aligned for direct I/O, written to a file opened with O_DIRECT while the
// next ones are filled. A write the file system refuses (EINVAL, EOPNOTSUPP), or whose submission
// the system refuses (EPERM, ENOSYS), keeps its block, for the caller to write the next way once
// every write in flight has completed; any other failure is reported by the next call.
// Destroying the queue waits for the writes in flight.
class DirectQueue {
 public:
  // 3 MiB in flight: fio with 4 MiB blocks eight in flight was no faster on the measured disks
  // than 1 MiB four in flight, and with the reader's blocks and the transfer's piece a run stays
  // under 8 MiB.
  static constexpr std::size_t BLOCK_BYTES = 512 << 10;
  static constexpr unsigned DEPTH = 6;

  DirectQueue() = default;
  ~DirectQueue();
  DirectQueue(const DirectQueue&) = delete;
  DirectQueue& operator=(const DirectQueue&) = delete;

  enum class Opened { ok, no_memory, refused };
  // Sets the queue up for `f`. Refused: the system does not give this process the queue
  // (ENOSYS, EPERM where io_uring is disabled or filtered out), which the caller answers by
  // taking another way.
  Opened open(File& f);

  // A block to fill, waiting for a write in flight when none is free; nullptr with an ok status
  // once a write was refused.
  Status take(std::uint8_t** block);
  // Writes the first `size` bytes of `block` (from take()) at `offset`.
  Status put(std::uint8_t* block, std::size_t size, std::uint64_t offset);
  // Waits for every write in flight; the first failure, if any.
  Status drain();
  bool refused() const { return refused_; }
  // After drain(): the next refused write (its bytes and where they go), taken off the queue in
  // the order of their offsets; false when none is left.
  bool next_refused(const std::uint8_t** data, std::size_t* size, std::uint64_t* offset);

 private:
  struct Slot {
    std::uint8_t* base = nullptr;
    const std::uint8_t* data = nullptr;  // what is still to be written
    std::size_t size = 0;
    std::uint64_t offset = 0;
    enum State { free, flying, refused } state = free;
  };
  Status submit(unsigned slot);
  Status complete_one();

  File* file_ = nullptr;
  void* ring_ = nullptr;  // the system's queue
  void* blocks_ = nullptr;
  Slot slots_[DEPTH];
  unsigned flying_ = 0;
  bool refused_ = false;
  Status failed_ = ok_status();
};

// Direct reads of one file opened with O_DIRECT, DEPTH blocks of BLOCK_BYTES in flight ahead of
// the reader, handed out in order.
class ReadQueue {
 public:
  static constexpr std::size_t BLOCK_BYTES = 512 << 10;
  static constexpr unsigned DEPTH = 3;

  ReadQueue() = default;
  ~ReadQueue();
  ReadQueue(const ReadQueue&) = delete;
  ReadQueue& operator=(const ReadQueue&) = delete;

  DirectQueue::Opened open(File& f);
  // Reads ahead from `offset` (a multiple of 4096) on, dropping what was read before.
  Status start(std::uint64_t offset);
  // The next block in order once read: `*size` bytes from file offset `*offset`, valid until the
  // next call; fewer than BLOCK_BYTES at the end of the file. `*refused`: the file system does
  // not take these reads (EINVAL, EOPNOTSUPP), and nothing is handed out.
  Status next(const std::uint8_t** data, std::size_t* size, std::uint64_t* offset, bool* refused);

 private:
  struct Slot {
    std::uint8_t* base = nullptr;
    std::uint64_t offset = 0;
    int result = 0;
    enum State { idle, flying, done } state = idle;
  };
  Status submit(unsigned slot, std::uint64_t offset);
  Status complete_one();
  void drop();

  File* file_ = nullptr;
  void* ring_ = nullptr;
  void* blocks_ = nullptr;
  Slot slots_[DEPTH];
  unsigned head_ = 0;              // the slot handed out next
  bool handed_ = false;            // the slot before head_ was handed out and may be reused
  std::uint64_t next_offset_ = 0;  // what the next read submitted asks for
  bool at_end_ = false;            // a read came back short: nothing is read past it
  unsigned flying_ = 0;
};

}  // namespace upd::platform::internal
