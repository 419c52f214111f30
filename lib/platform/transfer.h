// The transfer loop: content read in pieces, handed to a taker and written, as every flow moves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "platform/file.h"
#include "platform/status.h"

namespace upd::platform {

// How content moves through memory, for every flow alike: what to read, and where it goes.
struct TransferPlan {
  // Where in the input to start; none: at its position, as a stream (a pipe) is read.
  std::optional<std::uint64_t> offset;
  std::uint64_t limit = UINT64_MAX;     // read no more than this
  std::uint64_t expected = UINT64_MAX;  // what there probably is: the buffer needs no more
  File* out = nullptr;                  // written to, when given: a new file
  std::uint64_t out_offset = 0;         // where in `out` the first byte goes
  // The input is read through the page cache whatever its size (see StreamReader).
  bool cached_input = false;
  // `take` only reads its pieces: what the page cache holds of a large input is then handed over
  // in place (CachedView), in pieces of up to 2 MiB, and a file cut short under it ends the
  // transfer with op changed, the pieces taken being void.
  bool pieces_read_only = false;
};

// What a piece is handed to: it may change the piece in place, and ends the transfer by failing,
// or by returning stop_transfer() once it needs no more.
using PieceFn = std::function<Status(std::span<std::uint8_t> piece)>;
inline Status stop_transfer() { return {Op::stopped, 0, {}}; }

// Reads `in` in pieces as `plan` says, hands each to `take` (when given) and writes it to
// `plan.out`; `*moved` counts the bytes read. The input ending before the limit is no failure:
// `*moved` tells. Pieces are 1 MiB when they are written and 128 KiB when only read, each still in
// the CPU's cache when it is transformed; the first is shortened so that every later write starts
// on a piece boundary of the output (every later read, of the input, when nothing is written). A
// large body is read and written around the page cache where the system allows (StreamReader,
// StreamWriter). A buffer that cannot be had throws std::bad_alloc, which each program ends as it
// ends every allocation failure.
Status transfer(File& in, const TransferPlan& plan, const PieceFn& take, std::uint64_t* moved);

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

}  // namespace upd::platform
