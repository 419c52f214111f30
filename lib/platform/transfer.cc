// The transfer loop, over the streaming reader and writer.
#include "platform/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>

#include "platform/internal.h"
#include "platform/stream.h"

namespace upd::platform {
namespace {

// Written pieces are large enough to amortize the system calls; pieces only read are small
// enough to stay in the CPU's cache between the read and the pass over them.
constexpr std::size_t WRITTEN_PIECE = 1 << 20;
constexpr std::size_t READ_PIECE = 128 << 10;

}  // namespace

TransferBuffer::~TransferBuffer() { internal::free_aligned(storage_); }

Status transfer(File& in, const TransferPlan& plan, const PieceFn& take, std::uint64_t* moved) {
  *moved = 0;
  const std::size_t piece = plan.out != nullptr ? WRITTEN_PIECE : READ_PIECE;
  // At least one byte, so that the end of an input longer than expected still shows.
  const std::uint64_t wanted =
      std::clamp<std::uint64_t>(std::min(plan.expected, plan.limit), 1, piece);
  TransferBuffer transfer;
  if (!transfer.allocate(static_cast<std::size_t>(wanted)).ok()) throw std::bad_alloc();
  const std::span<std::uint8_t> buffer = transfer.bytes();
  // A stream of unknown length, or an input that stays, is read through the cache.
  const bool known = plan.expected != UINT64_MAX;
  StreamReader reader(in, known && !plan.cached_input ? plan.expected : 0);
  std::optional<StreamWriter> writer;
  if (plan.out != nullptr) writer.emplace(*plan.out, plan.out_offset, known ? plan.expected : 0);
  // The first piece ends on a piece boundary of the output, or of the input when nothing is
  // written: every later write then covers whole pages, which the writer takes straight from the
  // buffer, and every later read copies whole pages from the page cache.
  const std::uint64_t start = plan.offset.value_or(0);
  const std::uint64_t aligned_to = plan.out != nullptr ? plan.out_offset : start;
  std::uint64_t room = std::min<std::uint64_t>(buffer.size(), piece - aligned_to % piece);
  // What is expected of a large input is taken from the page cache in place where it is there,
  // window by window; a window it does not hold is read, the uncached way.
  std::optional<CachedView> view;
  const std::uint64_t mapped_end = start + std::min(plan.expected, plan.limit);
  if (plan.pieces_read_only && take && plan.out == nullptr && plan.offset && known &&
      plan.expected >= STREAM_MIN_SIZE) {
    view.emplace(in);
  }
  std::uint64_t read_until = 0;  // the end of a window that is read
  while (*moved < plan.limit) {
    std::uint64_t want = plan.limit - *moved;
    // The first piece is read: a length beyond the end shows from it alone.
    if (view && *moved != 0 && start + *moved < mapped_end) {
      const std::uint64_t at = start + *moved;
      // Once a read has waited for the disk the input is cold, and what the cache holds ahead is
      // its own read-ahead: mapped, its pages would be faulted in without the uncached reads.
      if (at >= read_until && reader.all_cached()) {
        const std::uint64_t end =
            std::min(mapped_end, (at / CachedView::WINDOW + 1) * CachedView::WINDOW);
        const std::span<const std::uint8_t> cached =
            view->map(at, static_cast<std::size_t>(end - at));
        if (!cached.empty()) {
          *moved += cached.size();
          // The mapping is read-only; the taker has promised not to write.
          Status st = take({const_cast<std::uint8_t*>(cached.data()), cached.size()});
          if (view->cut_short()) return os_error(Op::changed, in.path(), 0);
          if (st.ok()) continue;
          if (st.op != Op::stopped) return st;
          break;
        }
        read_until = end;
      }
      if (at < read_until) want = std::min(want, read_until - at);
    }
    const std::span<std::uint8_t> chunk =
        buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(room, want)));
    room = buffer.size();
    std::size_t got = 0;
    Status st =
        plan.offset ? reader.read_at(start + *moved, chunk, &got) : reader.read(chunk, &got);
    if (!st.ok()) return st;
    const std::span<std::uint8_t> data = chunk.first(got);
    *moved += got;
    if (take && !(st = take(data)).ok()) {
      if (st.op != Op::stopped) return st;
      break;
    }
    if (writer && !(st = writer->write(data)).ok()) return st;
    if (got < chunk.size()) break;
  }
  return writer ? writer->finish() : ok_status();
}

Status TransferBuffer::allocate(std::size_t size) {
  internal::free_aligned(storage_);
  storage_ = nullptr;
  bytes_ = {};
  if (size == 0) return ok_status();
  const std::size_t page = internal::page_size();
  // Uninitialized on purpose: clearing it is a large share of a run on a small file.
  if (size > SIZE_MAX - page) return os_error(Op::read, "", ENOMEM);
  storage_ = internal::allocate_aligned(size + page / 2, page);
  if (storage_ == nullptr) return os_error(Op::read, "", ENOMEM);
  bytes_ = std::span(static_cast<std::uint8_t*>(storage_) + page / 2, size);
  return ok_status();
}

}  // namespace upd::platform
