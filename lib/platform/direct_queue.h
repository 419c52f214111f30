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
  // 1 MiB blocks, eight in flight: 4 MiB blocks with eight in flight were no faster on the
  // measured disks, and the blocks stay a small share of the memory a run may take.
  static constexpr std::size_t BLOCK_BYTES = 1 << 20;
  static constexpr unsigned DEPTH = 8;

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

}  // namespace upd::platform::internal
