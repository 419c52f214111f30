// Linux: the body read with preadv2(RWF_DONTCACHE) and written with pwritev2(RWF_DONTCACHE) where
// the kernel and file system take it, else with O_DIRECT where direct I/O is real, else through
// the page cache; what the cache holds mapped where only read.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/console.h"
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
// Uncached reads of what is not in the cache get no read-ahead: large enough that a cold file
// does not wait for the disk at every piece, and no larger than helps (docs/performance.md).
constexpr std::size_t AHEAD_SIZE = 2 << 20;

// What this run has learnt, each at the first refusal: a refused call has transferred nothing,
// so its bytes simply go the next way.
bool uncached_reads_refused = false;
bool nowait_refused = false;  // RWF_NOWAIT, which tells what the cache holds
bool uncached_writes_refused = false;
bool direct_refused = false;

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

StreamReader::~StreamReader() { internal::free_aligned(ahead_); }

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
      std::memcpy(out, static_cast<const std::uint8_t*>(ahead_) + used_, n);
      used_ += n;
      held_ -= n;
      held_offset_ += n;
      done += n;
      continue;
    }
    const off_t at = at_position ? -1 : static_cast<off_t>(offset + done);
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
    // Not in the cache: one large read, since the kernel reads an uncached request as it comes,
    // without read-ahead. Without memory for it, straight into the caller's buffer.
    all_cached_ = false;
    if (ahead_ == nullptr) ahead_ = internal::allocate_aligned(AHEAD_SIZE, BLOCK);
    // Into the reader's buffer from the start of the page that holds the next byte: an uncached
    // page read in part is dropped all the same, and its rest read from the disk again.
    std::uint64_t from = offset + done;
    if (ahead_ != nullptr && at_position) {
      const off_t position = ::lseek(fd, 0, SEEK_CUR);
      if (position < 0) {
        *got = done;
        return os_error(Op::read, file_.path(), errno);
      }
      from = static_cast<std::uint64_t>(position);
    }
    const std::size_t lead = ahead_ != nullptr ? static_cast<std::size_t>(from % BLOCK) : 0;
    const off_t where = ahead_ != nullptr ? static_cast<off_t>(from - lead) : at;
    struct iovec piece = {ahead_ != nullptr ? ahead_ : out, ahead_ != nullptr ? AHEAD_SIZE : want};
    const ssize_t n = ::preadv2(fd, &piece, 1, where, RWF_DONTCACHE);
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
    if (static_cast<std::size_t>(n) <= lead) break;
    if (ahead_ == nullptr) {
      done += static_cast<std::size_t>(n);
    } else {
      if (at_position && ::lseek(fd, where + n, SEEK_SET) < 0) {
        *got = done;
        return os_error(Op::read, file_.path(), errno);
      }
      used_ = lead;
      held_ = static_cast<std::size_t>(n) - lead;
      held_offset_ = from;
    }
  }
  *got = done;
  return ok_status();
}

StreamWriter::StreamWriter(File& f, std::uint64_t offset, std::uint64_t expected)
    : file_(f), offset_(offset), expected_(expected) {}

StreamWriter::~StreamWriter() { internal::free_aligned(stage_); }

Status StreamWriter::choose() {
  if (expected_ < STREAM_MIN_SIZE) {
    way_ = Way::cached;
    return ok_status();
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
  auto* stage = static_cast<std::uint8_t*>(stage_);
  while (!data.empty()) {
    if (way_ == Way::cached && staged_ == 0) {
      if (Status st = write_at(file_, offset_, data); !st.ok()) return st;
      offset_ += data.size();
      return ok_status();
    }
    std::size_t n = 0;
    if (way_ == Way::uncached && staged_ == 0 && offset_ % BLOCK == 0 && data.size() >= BLOCK) {
      // Whole blocks at a block boundary go straight from the caller's memory, which a buffered
      // write need not have aligned: no copy through the stage.
      if (Status st = put(data.first(data.size() / BLOCK * BLOCK), offset_, false, &n); !st.ok()) {
        return st;
      }
    } else if (staged_ == 0 && offset_ % BLOCK != 0) {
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
  if (way_ == Way::undecided || way_ == Way::cached) {
    if (staged_ == 0) return ok_status();
  }
  return flush_stage(true);
}

// Writes whole blocks from `at` the uncached way, as far as it goes: `*done` bytes, all of them
// unless that way is given up for the cached one, or for the direct one when `blocks` is not
// memory that direct writes take.
Status StreamWriter::put(std::span<const std::uint8_t> blocks, std::uint64_t at, bool aligned,
                         std::size_t* done) {
  const int fd = file_.native_handle();
  *done = 0;
  while (*done < blocks.size() && (way_ == Way::uncached || (aligned && way_ == Way::direct))) {
    ssize_t n = -1;
    const auto where = static_cast<off_t>(at + *done);
    const std::span<const std::uint8_t> rest = blocks.subspan(*done);
    if (way_ == Way::uncached) {
      struct iovec piece = {const_cast<std::uint8_t*>(rest.data()), rest.size()};
      n = ::pwritev2(fd, &piece, 1, where, RWF_DONTCACHE);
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
      n = ::pwrite(fd, rest.data(), rest.size(), where);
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
    *done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

// Writes the gathered blocks the uncached way; when `last`, or when that way is given up, the
// rest goes through the cache, only once every direct write has completed.
Status StreamWriter::flush_stage(bool last) {
  const auto* stage = static_cast<const std::uint8_t*>(stage_);
  const std::size_t blocks = last ? staged_ / BLOCK * BLOCK : staged_;
  std::size_t done = 0;
  if (Status st = put({stage, blocks}, stage_offset_, true, &done); !st.ok()) return st;
  if (!last && way_ != Way::cached) {
    staged_ = 0;
    return ok_status();
  }
  if (direct_on_) {
    if (Status st = set_direct(file_, false); !st.ok()) return st;
    direct_on_ = false;
  }
  const std::span<const std::uint8_t> rest(stage + done, staged_ - done);
  if (Status st = write_at(file_, stage_offset_ + done, rest); !st.ok()) return st;
  staged_ = 0;
  return ok_status();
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
