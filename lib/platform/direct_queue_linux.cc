// Linux: the direct writes of a large body through io_uring, several in flight, so that the disk
// never waits for the checksum and the copy into the next block.
#include <liburing.h>

#include <cerrno>
#include <new>

#include "platform/direct_queue.h"
#include "platform/internal.h"

namespace upd::platform::internal {
namespace {

io_uring* ring_of(void* p) { return static_cast<io_uring*>(p); }

// The answer of a file system that does not take this direct write, rather than a failure.
bool refusal(int error) { return error == EINVAL || error == EOPNOTSUPP; }

}  // namespace

DirectQueue::Opened DirectQueue::open(File& f) {
  file_ = &f;
  blocks_ = allocate_aligned(BLOCK_BYTES * DEPTH, 4096);
  auto* ring = new (std::nothrow) io_uring{};
  if (blocks_ == nullptr || ring == nullptr) {
    delete ring;
    return Opened::no_memory;
  }
  for (unsigned i = 0; i < DEPTH; ++i) {
    slots_[i].base = static_cast<std::uint8_t*>(blocks_) + i * BLOCK_BYTES;
  }
  // Whatever the reason (ENOSYS, EPERM from io_uring_disabled or a seccomp filter, ENOMEM for
  // the rings' locked memory), the queue is an improvement, never a need.
  if (io_uring_queue_init(DEPTH, ring, 0) < 0) {
    delete ring;
    return Opened::refused;
  }
  ring_ = ring;
  return Opened::ok;
}

DirectQueue::~DirectQueue() {
  if (ring_ != nullptr) {
    // The kernel reads the blocks until their writes complete.
    while (flying_ > 0) complete_one();
    io_uring_queue_exit(ring_of(ring_));
    delete ring_of(ring_);
  }
  free_aligned(blocks_);
}

Status DirectQueue::take(std::uint8_t** block) {
  *block = nullptr;
  for (;;) {
    if (!failed_.ok()) return failed_;
    if (refused_) return ok_status();
    for (Slot& s : slots_) {
      if (s.state == Slot::free) {
        *block = s.base;
        return ok_status();
      }
    }
    if (Status st = complete_one(); !st.ok()) return st;
  }
}

Status DirectQueue::put(std::uint8_t* block, std::size_t size, std::uint64_t offset) {
  const auto slot = static_cast<unsigned>((block - static_cast<std::uint8_t*>(blocks_)) /
                                          static_cast<std::ptrdiff_t>(BLOCK_BYTES));
  Slot& s = slots_[slot];
  s.data = block;
  s.size = size;
  s.offset = offset;
  return submit(slot);
}

Status DirectQueue::submit(unsigned slot) {
  io_uring* ring = ring_of(ring_);
  Slot& s = slots_[slot];
  io_uring_sqe* sqe = io_uring_get_sqe(ring);
  // Never more entries queued than slots, so there is always one.
  if (sqe == nullptr) return failed_ = os_error(Op::write, file_->path(), EBUSY);
  io_uring_prep_write(sqe, static_cast<int>(file_->native_handle()), s.data,
                      static_cast<unsigned>(s.size), s.offset);
  io_uring_sqe_set_data64(sqe, slot);
  s.state = Slot::flying;
  for (;;) {
    const int r = io_uring_submit(ring);
    if (r >= 1) break;
    // Busy with completions not yet reaped: reap one and try again.
    if ((r == -EAGAIN || r == -EBUSY) && flying_ > 0) {
      if (Status st = complete_one(); !st.ok()) return st;
      continue;
    }
    if (r == -EINTR) continue;
    // Not taken: the entry stays queued and is dropped with the ring. Refused (ENOSYS, EPERM: a
    // filter that lets the ring be set up but not used), its bytes go the next way.
    if (r == -EPERM || r == -ENOSYS) {
      s.state = Slot::refused;
      refused_ = true;
      return ok_status();
    }
    s.state = Slot::free;
    return failed_ = os_error(Op::write, file_->path(), r == 0 ? EIO : -r);
  }
  ++flying_;
  return ok_status();
}

// Waits for one write to complete and settles its slot.
Status DirectQueue::complete_one() {
  io_uring* ring = ring_of(ring_);
  io_uring_cqe* cqe = nullptr;
  int r = 0;
  do {
    r = io_uring_wait_cqe_nr(ring, &cqe, 1);
  } while (r == -EINTR || r == -EAGAIN);
  if (r < 0) {
    // The ring itself failed: nothing more can be known of the writes in flight.
    flying_ = 0;
    return failed_ = os_error(Op::write, file_->path(), -r);
  }
  const auto slot = static_cast<unsigned>(io_uring_cqe_get_data64(cqe));
  const int res = cqe->res;
  io_uring_cqe_seen(ring, cqe);
  if (slot >= DEPTH || slots_[slot].state != Slot::flying) return failed_;
  --flying_;
  Slot& s = slots_[slot];
  if (res > 0 && static_cast<std::size_t>(res) >= s.size) {
    s.state = Slot::free;
  } else if (res > 0) {
    // A short write: the rest goes again (refused when it no longer suits direct I/O).
    s.data += res;
    s.size -= static_cast<std::size_t>(res);
    s.offset += static_cast<std::uint64_t>(res);
    if (failed_.ok()) return submit(slot);
    s.state = Slot::free;
  } else if (res == -EINTR || res == -EAGAIN) {
    if (failed_.ok()) return submit(slot);
    s.state = Slot::free;
  } else if (refusal(-res)) {
    s.state = Slot::refused;
    refused_ = true;
  } else {
    s.state = Slot::free;
    if (failed_.ok()) failed_ = os_error(Op::write, file_->path(), res == 0 ? ENOSPC : -res);
  }
  return failed_;
}

Status DirectQueue::drain() {
  while (flying_ > 0) complete_one();
  return failed_;
}

bool DirectQueue::next_refused(const std::uint8_t** data, std::size_t* size,
                               std::uint64_t* offset) {
  Slot* first = nullptr;
  for (Slot& s : slots_) {
    if (s.state == Slot::refused && (first == nullptr || s.offset < first->offset)) first = &s;
  }
  if (first == nullptr) return false;
  first->state = Slot::free;
  *data = first->data;
  *size = first->size;
  *offset = first->offset;
  return true;
}

DirectQueue::Opened ReadQueue::open(File& f) {
  file_ = &f;
  blocks_ = allocate_aligned(BLOCK_BYTES * DEPTH, 4096);
  auto* ring = new (std::nothrow) io_uring{};
  if (blocks_ == nullptr || ring == nullptr) {
    delete ring;
    return DirectQueue::Opened::no_memory;
  }
  for (unsigned i = 0; i < DEPTH; ++i) {
    slots_[i].base = static_cast<std::uint8_t*>(blocks_) + i * BLOCK_BYTES;
  }
  if (io_uring_queue_init(DEPTH, ring, 0) < 0) {
    delete ring;
    return DirectQueue::Opened::refused;
  }
  ring_ = ring;
  return DirectQueue::Opened::ok;
}

ReadQueue::~ReadQueue() {
  if (ring_ != nullptr) {
    // The kernel writes into the blocks until their reads complete.
    drop();
    io_uring_queue_exit(ring_of(ring_));
    delete ring_of(ring_);
  }
  free_aligned(blocks_);
}

void ReadQueue::drop() {
  while (flying_ > 0) {
    if (!complete_one().ok()) break;
  }
  for (Slot& s : slots_) s.state = Slot::idle;
  head_ = 0;
  handed_ = false;
  at_end_ = false;
}

Status ReadQueue::submit(unsigned slot, std::uint64_t offset) {
  io_uring* ring = ring_of(ring_);
  Slot& s = slots_[slot];
  io_uring_sqe* sqe = io_uring_get_sqe(ring);
  if (sqe == nullptr) return os_error(Op::read, file_->path(), EBUSY);
  io_uring_prep_read(sqe, static_cast<int>(file_->native_handle()), s.base, BLOCK_BYTES, offset);
  io_uring_sqe_set_data64(sqe, slot);
  s.offset = offset;
  for (;;) {
    const int r = io_uring_submit(ring);
    if (r >= 1) break;
    if ((r == -EAGAIN || r == -EBUSY) && flying_ > 0) {
      if (Status st = complete_one(); !st.ok()) return st;
      continue;
    }
    if (r == -EINTR) continue;
    // Refused (EPERM, ENOSYS) as a failed read is: the block is read again the next way.
    s.state = Slot::done;
    s.result = r == 0 ? -EIO : r;
    return ok_status();
  }
  s.state = Slot::flying;
  ++flying_;
  return ok_status();
}

Status ReadQueue::complete_one() {
  io_uring* ring = ring_of(ring_);
  io_uring_cqe* cqe = nullptr;
  int r = 0;
  do {
    r = io_uring_wait_cqe_nr(ring, &cqe, 1);
  } while (r == -EINTR || r == -EAGAIN);
  if (r < 0) {
    flying_ = 0;
    return os_error(Op::read, file_->path(), -r);
  }
  const auto slot = static_cast<unsigned>(io_uring_cqe_get_data64(cqe));
  const int res = cqe->res;
  io_uring_cqe_seen(ring, cqe);
  if (slot >= DEPTH || slots_[slot].state != Slot::flying) return ok_status();
  --flying_;
  slots_[slot].state = Slot::done;
  slots_[slot].result = res;
  return ok_status();
}

Status ReadQueue::start(std::uint64_t offset) {
  drop();
  next_offset_ = offset;
  for (unsigned i = 0; i < DEPTH; ++i) {
    if (Status st = submit(i, next_offset_); !st.ok()) return st;
    next_offset_ += BLOCK_BYTES;
  }
  return ok_status();
}

Status ReadQueue::next(const std::uint8_t** data, std::size_t* size, std::uint64_t* offset,
                       bool* refused) {
  *refused = false;
  *size = 0;
  // The block handed out last has been copied out: it reads further ahead.
  if (handed_) {
    handed_ = false;
    const unsigned last = (head_ + DEPTH - 1) % DEPTH;
    slots_[last].state = Slot::idle;
    if (!at_end_) {
      if (Status st = submit(last, next_offset_); !st.ok()) return st;
      next_offset_ += BLOCK_BYTES;
    }
  }
  Slot& s = slots_[head_];
  if (s.state == Slot::idle) return ok_status();  // past the end
  while (s.state == Slot::flying) {
    if (Status st = complete_one(); !st.ok()) return st;
  }
  if (s.result == -EINTR || s.result == -EAGAIN) {
    if (Status st = submit(head_, s.offset); !st.ok()) return st;
    return next(data, size, offset, refused);
  }
  if (s.result < 0) {
    if (refusal(-s.result) || s.result == -EPERM || s.result == -ENOSYS) {
      *refused = true;
      return ok_status();
    }
    return os_error(Op::read, file_->path(), -s.result);
  }
  *data = s.base;
  *size = static_cast<std::size_t>(s.result);
  *offset = s.offset;
  if (*size < BLOCK_BYTES) at_end_ = true;
  head_ = (head_ + 1) % DEPTH;
  handed_ = true;
  return ok_status();
}

}  // namespace upd::platform::internal
