// Linux: the body written by direct I/O with several writes in flight (io_uring) where direct
// I/O is real and the kernel gives the queue, else with pwritev2(RWF_DONTCACHE) where the kernel
// and file system take it, else with O_DIRECT one write at a time, else through the page cache;
// read with preadv2(RWF_DONTCACHE); what the cache holds mapped where only read.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/console.h"
#include "platform/direct_queue.h"
#include "platform/internal.h"
#include "platform/stream.h"

// Linux 6.14; older headers lack it, and an older kernel refuses it with EOPNOTSUPP.
#ifndef RWF_DONTCACHE
#define RWF_DONTCACHE 0x00000080
#endif
// Linux 6.5, the same number on every architecture; an older kernel answers ENOSYS.
#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif

namespace upd::platform {
namespace {

// Direct writes go in whole blocks of this size from offsets that are multiples of it: a page,
// so that no cached write ever shares a page with a direct one.
constexpr std::size_t BLOCK = 4096;
// Large enough to amortize the calls, small enough to stay in the CPU's cache.
constexpr std::size_t STAGE_SIZE = 1 << 20;
// Uncached reads of what is not in the cache: 128 KiB at a time took 0.94 to 1.08 s for a cold
// 1 GiB, 1 MiB 0.55 to 0.58 s, 2 MiB 0.29 to 0.33 s, 4 MiB 0.30 to 0.38 s.
constexpr std::size_t AHEAD_SIZE = 2 << 20;

// What this run has learnt, each at the first refusal: a refused call has transferred nothing,
// so its bytes simply go the next way.
bool uncached_reads_refused = false;
bool nowait_refused = false;  // RWF_NOWAIT, which tells what the cache holds
bool uncached_writes_refused = false;
bool direct_refused = false;
bool queue_refused = false;  // io_uring: disabled, filtered out or missing
bool direct_reads_refused = false;

// The answer of a kernel or file system that does not do what was asked, rather than a failure.
bool refusal(int error) { return error == EOPNOTSUPP || error == EINVAL; }

// Whether direct I/O on `fd` reaches the disk and our blocks suit it. A file system that does not
// say (tmpfs, btrfs, FUSE) or says 0 (ext4 with data=journal buffers it silently) gets none.
bool direct_is_real(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) != 0) return false;
  if ((sx.stx_mask & STATX_DIOALIGN) == 0) return false;
  const auto fits = [](std::uint32_t align) { return align != 0 && BLOCK % align == 0; };
  return fits(sx.stx_dio_mem_align) && fits(sx.stx_dio_offset_align);
}

Status set_direct(const File& f, bool on) {
  const int flags = ::fcntl(f.native_handle(), F_GETFL);
  if (flags < 0) return os_error(Op::write, f.path(), errno);
  const int wanted = on ? flags | O_DIRECT : flags & ~O_DIRECT;
  if (::fcntl(f.native_handle(), F_SETFL, wanted) != 0) return os_error(Op::write, f.path(), errno);
  return ok_status();
}

// The window a truncation may take away under the pass that reads it, for the SIGBUS handler.
std::uint8_t* volatile window_base = nullptr;
volatile std::size_t window_length = 0;
volatile sig_atomic_t window_cut = 0;
struct sigaction earlier_bus {};
bool cachestat_missing = false;

// An access past the end of a file that was cut short under its mapping: zero pages take the
// window's place (mmap is a plain system call on Linux, safe here), so the pass ends and the
// reader sees window_cut. Any other SIGBUS gets the earlier disposition, and the access that
// raised it raises it again.
void on_bus(int, siginfo_t* info, void*) {
  auto* address = static_cast<std::uint8_t*>(info->si_addr);
  std::uint8_t* base = window_base;
  if (base != nullptr && address >= base && address < base + window_length &&
      ::mmap(base, window_length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
          MAP_FAILED) {
    window_cut = 1;
    return;
  }
  ::sigaction(SIGBUS, &earlier_bus, nullptr);
}

bool catch_bus() {
  static const bool caught = [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_bus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGBUS, &sa, &earlier_bus) == 0;
  }();
  return caught;
}

// Whether the page cache holds every page of the range (cachestat, Linux 6.5).
bool range_cached(int fd, std::uint64_t offset, std::size_t size) {
  if (cachestat_missing) return false;
  struct {
    std::uint64_t off, len;
  } range = {offset, size};
  struct {
    std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
  } stat{};
  if (::syscall(__NR_cachestat, fd, &range, &stat, 0) != 0) {
    cachestat_missing = errno == ENOSYS || errno == EOPNOTSUPP;
    return false;
  }
  const std::size_t page = internal::page_size();
  return stat.nr_cache >= (offset % page + size + page - 1) / page;
}

}  // namespace

CachedView::~CachedView() { unmap(); }

void CachedView::unmap() {
  if (base_ == nullptr) return;
  window_base = nullptr;
  ::munmap(base_, length_);
  base_ = nullptr;
}

std::span<const std::uint8_t> CachedView::map(std::uint64_t offset, std::size_t size) {
  unmap();
  window_cut = 0;
  const int fd = file_.native_handle();
  if (size == 0 || !catch_bus() || !range_cached(fd, offset, size)) return {};
  const std::size_t lead = offset % internal::page_size();
  void* p =
      ::mmap(nullptr, lead + size, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset - lead));
  if (p == MAP_FAILED) return {};
  base_ = p;
  length_ = lead + size;
  window_length = length_;
  window_base = static_cast<std::uint8_t*>(p);
  return {static_cast<const std::uint8_t*>(p) + lead, size};
}

bool CachedView::cut_short() const { return window_cut != 0; }

StreamReader::~StreamReader() {
  delete queue_;
  if (seek_back_) ::lseek(file_.native_handle(), static_cast<off_t>(held_offset_), SEEK_SET);
  internal::free_aligned(ahead_);
}

// Direct reads need a handle of their own: O_DIRECT set on the caller's would stay with it. Any
// refusal (no /proc, no direct I/O, no io_uring) leaves the uncached reads.
bool StreamReader::start_direct(bool at_position) {
  if (direct_reads_refused || queue_refused) return false;
  direct_reads_refused = true;  // until it is set up
  off_t position = 0;
  if (at_position && (position = ::lseek(file_.native_handle(), 0, SEEK_CUR)) < 0) return false;
  char name[32];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", static_cast<int>(file_.native_handle()));
  const int fd = ::open(name, O_RDONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  File direct(fd, file_.path());
  struct stat mine {
  }, theirs{};
  if (::fstat(fd, &mine) != 0 || ::fstat(static_cast<int>(file_.native_handle()), &theirs) != 0 ||
      mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino || !direct_is_real(fd)) {
    return false;
  }
  auto* queue = new (std::nothrow) internal::ReadQueue;
  if (queue == nullptr) return false;
  direct_ = std::move(direct);
  const auto opened = queue->open(direct_);
  if (opened != internal::DirectQueue::Opened::ok) {
    delete queue;
    direct_.close();
    if (opened == internal::DirectQueue::Opened::refused) queue_refused = true;
    return false;
  }
  queue_ = queue;
  direct_reads_refused = false;
  if (at_position) {
    held_offset_ = static_cast<std::uint64_t>(position);
    seek_back_ = true;
  }
  return true;
}

// Holds the block of the direct reads that `position` lies in, from `position` on; nothing held
// at the end of the file. `*refused`: the reads were refused, and the queue is gone.
Status StreamReader::hold_direct(std::uint64_t position, bool* refused) {
  *refused = false;
  held_ = 0;
  bool restart = from_ == nullptr;
  for (;;) {
    if (restart) {
      if (Status st = queue_->start(position / BLOCK * BLOCK); !st.ok()) return st;
      restart = false;
    }
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint64_t at = 0;
    if (Status st = queue_->next(&data, &size, &at, refused); !st.ok()) return st;
    if (*refused) {
      direct_reads_refused = true;
      delete queue_;
      queue_ = nullptr;
      direct_.close();
      from_ = nullptr;
      return ok_status();
    }
    if (size == 0) return ok_status();
    if (position < at) {
      restart = true;
      continue;
    }
    if (position >= at + size) {
      if (size < internal::ReadQueue::BLOCK_BYTES) return ok_status();  // past the end
      continue;
    }
    from_ = data;
    used_ = static_cast<std::size_t>(position - at);
    held_ = size - used_;
    held_offset_ = position;
    return ok_status();
  }
}

Status StreamReader::read(std::span<std::uint8_t> buffer, std::size_t* got) {
  if (!uncached_ || uncached_reads_refused) {
    all_cached_ = false;
    return read_full(file_, buffer, got);
  }
  return fetch(true, 0, buffer, got);
}

Status StreamReader::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer,
                             std::size_t* got) {
  if (!uncached_ || uncached_reads_refused) {
    all_cached_ = false;
    return platform::read_at(file_, offset, buffer, got);
  }
  return fetch(false, offset, buffer, got);
}

// What the cache holds is copied straight into `buffer` (RWF_NOWAIT says when it does not); the
// rest is read AHEAD_SIZE at a time into a buffer of the reader's own and handed out from there.
Status StreamReader::fetch(bool at_position, std::uint64_t offset, std::span<std::uint8_t> buffer,
                           std::size_t* got) {
  const int fd = file_.native_handle();
  // Read at an offset, the bytes held serve only a read that continues them.
  if (!at_position && held_ != 0 && offset != held_offset_) held_ = 0;
  std::size_t done = 0;
  while (done < buffer.size()) {
    std::uint8_t* out = buffer.data() + done;
    const std::size_t want = buffer.size() - done;
    if (held_ != 0) {
      const std::size_t n = std::min(want, held_);
      const auto* from = from_ != nullptr ? from_ : static_cast<const std::uint8_t*>(ahead_);
      std::memcpy(out, from + used_, n);
      used_ += n;
      held_ -= n;
      held_offset_ += n;
      done += n;
      continue;
    }
    const off_t at = at_position ? -1 : static_cast<off_t>(offset + done);
    // Cold from here on: read directly, several blocks ahead.
    if (queue_ != nullptr) {
      bool refused = false;
      if (Status st = hold_direct(at_position ? held_offset_ : offset + done, &refused); !st.ok()) {
        *got = done;
        return st;
      }
      if (held_ != 0) continue;
      if (!refused) break;
      // The uncached reads go on from what was handed out.
      if (seek_back_) {
        seek_back_ = false;
        if (::lseek(fd, static_cast<off_t>(held_offset_), SEEK_SET) < 0) {
          *got = done;
          return os_error(Op::read, file_.path(), errno);
        }
      }
    }
    if (!nowait_refused) {
      struct iovec piece = {out, want};
      const ssize_t n = ::preadv2(fd, &piece, 1, at, RWF_DONTCACHE | RWF_NOWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (refusal(errno)) {
        nowait_refused = true;
      } else if (errno != EAGAIN) {
        *got = done;
        return os_error(Op::read, file_.path(), errno);
      }
    }
    // Not in the cache: direct reads several blocks ahead where they can be had; else one large
    // read, since the kernel reads an uncached request as it comes, without read-ahead. Without
    // memory for it, straight into the caller's buffer.
    all_cached_ = false;
    if (queue_ == nullptr && start_direct(at_position)) continue;
    if (ahead_ == nullptr) ahead_ = internal::allocate_aligned(AHEAD_SIZE, BLOCK);
    struct iovec piece = {ahead_ != nullptr ? ahead_ : out, ahead_ != nullptr ? AHEAD_SIZE : want};
    const ssize_t n = ::preadv2(fd, &piece, 1, at, RWF_DONTCACHE);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (refusal(errno)) {
        uncached_reads_refused = true;
        std::size_t rest = 0;
        Status st = at_position
                        ? read_full(file_, buffer.subspan(done), &rest)
                        : platform::read_at(file_, offset + done, buffer.subspan(done), &rest);
        *got = done + rest;
        return st;
      }
      *got = done;
      return os_error(Op::read, file_.path(), errno);
    }
    if (n == 0) break;
    if (ahead_ == nullptr) {
      done += static_cast<std::size_t>(n);
    } else {
      from_ = nullptr;
      used_ = 0;
      held_ = static_cast<std::size_t>(n);
      held_offset_ = offset + done;
    }
  }
  *got = done;
  return ok_status();
}

StreamWriter::StreamWriter(File& f, std::uint64_t offset, std::uint64_t expected)
    : file_(f), offset_(offset), expected_(expected), start_(offset) {}

StreamWriter::~StreamWriter() {
  delete queue_;
  internal::free_aligned(stage_);
}

Status StreamWriter::choose() {
  if (expected_ < STREAM_MIN_SIZE) {
    way_ = Way::cached;
    return ok_status();
  }
  if (!queue_refused && !direct_refused && direct_is_real(file_.native_handle())) {
    auto* queue = new (std::nothrow) internal::DirectQueue;
    const auto opened =
        queue != nullptr ? queue->open(file_) : internal::DirectQueue::Opened::no_memory;
    if (opened == internal::DirectQueue::Opened::ok) {
      queue_ = queue;
      way_ = Way::queued;
      return ok_status();
    }
    delete queue;
    if (opened == internal::DirectQueue::Opened::no_memory) {
      return os_error(Op::write, file_.path(), ENOMEM);
    }
    queue_refused = true;
  }
  way_ = Way::uncached;
  if (uncached_writes_refused) {
    way_ = !direct_refused && direct_is_real(file_.native_handle()) ? Way::direct : Way::cached;
    if (way_ == Way::cached) return ok_status();
  }
  stage_ = internal::allocate_aligned(STAGE_SIZE, BLOCK);
  if (stage_ == nullptr) {
    way_ = Way::undecided;
    return os_error(Op::write, file_.path(), ENOMEM);
  }
  return ok_status();
}

Status StreamWriter::write(std::span<const std::uint8_t> data) {
  if (way_ == Way::undecided) {
    if (Status st = choose(); !st.ok()) return st;
  }
  if (way_ == Way::queued) return write_queued(data);
  auto* stage = static_cast<std::uint8_t*>(stage_);
  while (!data.empty()) {
    if (way_ == Way::cached && staged_ == 0) {
      if (Status st = write_at(file_, offset_, data); !st.ok()) return st;
      offset_ += data.size();
      return ok_status();
    }
    std::size_t n = 0;
    if (staged_ == 0 && offset_ % BLOCK != 0) {
      // The bytes before the first block boundary (beside the header) go through the cache,
      // before any direct write.
      n = std::min<std::size_t>(data.size(), BLOCK - offset_ % BLOCK);
      if (Status st = write_at(file_, offset_, data.first(n)); !st.ok()) return st;
    } else {
      if (staged_ == 0) stage_offset_ = offset_;
      n = std::min(data.size(), STAGE_SIZE - staged_);
      std::memcpy(stage + staged_, data.data(), n);
      staged_ += n;
    }
    offset_ += n;
    data = data.subspan(n);
    if (staged_ == STAGE_SIZE) {
      if (Status st = flush_stage(false); !st.ok()) return st;
    }
  }
  return ok_status();
}

Status StreamWriter::finish() {
  Status st = ok_status();
  if (way_ == Way::queued) {
    st = finish_queued();
  } else if (staged_ != 0 || (way_ != Way::undecided && way_ != Way::cached)) {
    st = flush_stage(true);
  }
  // A body shorter than expected leaves no reserved room behind it.
  if (st.ok() && reserved_ > offset_ &&
      ::ftruncate(file_.native_handle(), static_cast<off_t>(offset_)) != 0) {
    st = os_error(Op::write, file_.path(), errno);
  }
  reserved_ = 0;
  return st;
}

Status StreamWriter::flush_stage(bool last) {
  std::size_t done = 0;
  Status st = flush(static_cast<const std::uint8_t*>(stage_), staged_, stage_offset_, last, &done);
  if (st.ok()) staged_ = 0;
  return st;
}

// Writes `size` bytes from `data` at `at` the uncached way, all of them unless `last`, when the
// part short of a whole block goes through the cache; so does all that is left once that way is
// given up, only after every direct write has completed.
Status StreamWriter::flush(const std::uint8_t* data, std::size_t size, std::uint64_t at_offset,
                           bool last, std::size_t* done_out) {
  const int fd = file_.native_handle();
  const std::uint8_t* stage = data;
  const std::size_t blocks = last ? size / BLOCK * BLOCK : size;
  std::size_t& done = *done_out;
  while (done < blocks && way_ != Way::cached) {
    ssize_t n = -1;
    const auto at = static_cast<off_t>(at_offset + done);
    if (way_ == Way::uncached) {
      struct iovec piece = {const_cast<std::uint8_t*>(stage) + done, blocks - done};
      n = ::pwritev2(fd, &piece, 1, at, RWF_DONTCACHE);
    } else {
      if (!direct_on_) {
        // Set only now, after the exclusive create and the cached head.
        if (!set_direct(file_, true).ok()) {
          direct_refused = true;
          way_ = Way::cached;
          break;
        }
        direct_on_ = true;
      }
      n = ::pwrite(fd, stage + done, blocks - done, at);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!refusal(errno)) return os_error(Op::write, file_.path(), errno);
      if (way_ == Way::uncached) {
        uncached_writes_refused = true;
        way_ = !direct_refused && direct_is_real(fd) ? Way::direct : Way::cached;
      } else {
        direct_refused = true;
        way_ = Way::cached;
      }
      continue;
    }
    if (n == 0) return os_error(Op::write, file_.path(), ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  if (!last && way_ != Way::cached) return ok_status();
  if (direct_on_) {
    if (Status st = set_direct(file_, false); !st.ok()) return st;
    direct_on_ = false;
  }
  const std::span<const std::uint8_t> rest(stage + done, size - done);
  if (Status st = write_at(file_, at_offset + done, rest); !st.ok()) return st;
  done = size;
  return ok_status();
}

// The queued way: the bytes before the first block boundary through the cache, then O_DIRECT on
// and whole blocks of the queue, each submitted once full while the next is filled.
Status StreamWriter::write_queued(std::span<const std::uint8_t> data) {
  const std::size_t capacity = internal::DirectQueue::BLOCK_BYTES;
  while (!data.empty()) {
    if (block_ == nullptr) {
      if (!direct_on_ && offset_ % BLOCK != 0) {
        const std::size_t n = std::min<std::size_t>(data.size(), BLOCK - offset_ % BLOCK);
        if (Status st = write_at(file_, offset_, data.first(n)); !st.ok()) return st;
        offset_ += n;
        data = data.subspan(n);
        continue;
      }
      if (!direct_on_) {
        // Room for the whole body at once: direct writes that would extend the file take the
        // inode's lock one at a time on ext4, so that only one would be in flight.
        const std::uint64_t end = start_ + expected_;
        if (expected_ < (std::uint64_t{1} << 62) && end > offset_ &&
            ::fallocate(file_.native_handle(), 0, static_cast<off_t>(offset_),
                        static_cast<off_t>(end - offset_)) == 0) {
          reserved_ = end;
        }
        if (!set_direct(file_, true).ok()) {
          direct_refused = true;
          return leave_queue(data);
        }
        direct_on_ = true;
      }
      if (Status st = queue_->take(&block_); !st.ok()) return st;
      if (block_ == nullptr) return leave_queue(data);
      filled_ = 0;
      block_offset_ = offset_;
    }
    const std::size_t n = std::min(data.size(), capacity - filled_);
    std::memcpy(block_ + filled_, data.data(), n);
    filled_ += n;
    offset_ += n;
    data = data.subspan(n);
    if (filled_ == capacity) {
      std::uint8_t* full = block_;
      block_ = nullptr;
      if (Status st = queue_->put(full, capacity, block_offset_); !st.ok()) return st;
    }
  }
  return ok_status();
}

// Once the queue has met a refused write: every write in flight completes, O_DIRECT goes off, and
// the refused blocks are written the next way, in order.
Status StreamWriter::settle_refused() {
  if (Status st = queue_->drain(); !st.ok()) return st;
  if (direct_on_) {
    if (Status st = set_direct(file_, false); !st.ok()) return st;
    direct_on_ = false;
  }
  if (!queue_->refused()) return ok_status();
  direct_refused = true;
  way_ = uncached_writes_refused ? Way::cached : Way::uncached;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint64_t at = 0;
  while (queue_->next_refused(&data, &size, &at)) {
    std::size_t done = 0;
    if (Status st = flush(data, size, at, false, &done); !st.ok()) return st;
  }
  return ok_status();
}

// Direct I/O refused: what the queue holds and `rest` go the next way, as if it had been taken
// from the start.
Status StreamWriter::leave_queue(std::span<const std::uint8_t> rest) {
  if (Status st = settle_refused(); !st.ok()) return st;
  way_ = uncached_writes_refused ? Way::cached : Way::uncached;
  if (block_ != nullptr && filled_ != 0) {
    if (stage_ == nullptr) stage_ = internal::allocate_aligned(STAGE_SIZE, BLOCK);
    if (stage_ == nullptr) return os_error(Op::write, file_.path(), ENOMEM);
    std::memcpy(stage_, block_, filled_);
    staged_ = filled_;
    stage_offset_ = block_offset_;
  }
  block_ = nullptr;
  delete queue_;
  queue_ = nullptr;
  if (way_ != Way::cached && stage_ == nullptr) {
    stage_ = internal::allocate_aligned(STAGE_SIZE, BLOCK);
    if (stage_ == nullptr) return os_error(Op::write, file_.path(), ENOMEM);
  }
  return write(rest);
}

Status StreamWriter::finish_queued() {
  Status st = ok_status();
  std::span<const std::uint8_t> tail;
  std::uint64_t tail_at = offset_;
  if (block_ != nullptr) {
    const std::size_t whole = filled_ / BLOCK * BLOCK;
    tail = {block_ + whole, filled_ - whole};
    tail_at = block_offset_ + whole;
    if (whole != 0) st = queue_->put(block_, whole, block_offset_);
    block_ = nullptr;
  }
  if (st.ok()) st = settle_refused();
  // The tail, short of a block, through the cache once no direct write is in flight.
  if (st.ok() && !tail.empty()) st = write_at(file_, tail_at, tail);
  delete queue_;
  queue_ = nullptr;
  way_ = Way::undecided;
  return st;
}

StdoutStream::StdoutStream() = default;
StdoutStream::~StdoutStream() = default;

bool StdoutStream::take_writer() {
  decided_ = true;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Appending, a write lands at the end whatever offset it is given.
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) return false;
  const off_t at = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
  if (at < 0) return false;
  // A handle of its own, not a duplicate: O_DIRECT set on a shared open file would stay with
  // whoever writes through standard output after this run, even one that is killed midway.
  const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat same {};
  if (::fstat(fd, &same) != 0 || same.st_dev != st.st_dev || same.st_ino != st.st_ino) {
    ::close(fd);
    return false;
  }
  file_ = File(fd, "standard output");
  start_ = static_cast<std::uint64_t>(at);
  writer_.emplace(file_, start_, UINT64_MAX);
  return true;
}

Status StdoutStream::write(std::span<const std::uint8_t> data) {
  if (!writer_ && (plain_ + data.size() < STREAM_MIN_SIZE || decided_ || !take_writer())) {
    plain_ += data.size();
    Status st = stdout_write_all(data);
    failed_ = failed_ || !st.ok();
    return st;
  }
  if (resume_) {
    // Another writer on the same open file (standard error under `2>&1`) may have moved the
    // position since the last content: go on from there, never over what it wrote.
    resume_ = false;
    const off_t at = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (at < 0) {
      failed_ = true;
      return os_error(Op::seek, file_.path(), errno);
    }
    start_ = static_cast<std::uint64_t>(at);
    given_ = 0;
    writer_.emplace(file_, start_, UINT64_MAX);
  }
  given_ += data.size();
  Status st = writer_->write(data);
  failed_ = failed_ || !st.ok();
  return st;
}

Status StdoutStream::finish() {
  if (!writer_) return ok_status();
  Status st = failed_ ? ok_status() : writer_->finish();
  std::uint64_t end = start_ + given_;
  failed_ = failed_ || !st.ok();
  if (failed_) {
    // Not all of it reached the file: the position goes no further than the file does.
    struct stat now {};
    if (::fstat(file_.native_handle(), &now) == 0) {
      end = std::min(end, static_cast<std::uint64_t>(now.st_size));
    }
  }
  // The writer wrote at offsets through its own handle; standard output's position is moved
  // past the content, where plain writes would have left it.
  if (::lseek(STDOUT_FILENO, static_cast<off_t>(end), SEEK_SET) < 0 && st.ok()) {
    st = os_error(Op::seek, file_.path(), errno);
    failed_ = true;
  }
  resume_ = true;
  return st;
}

}  // namespace upd::platform
