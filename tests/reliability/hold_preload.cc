// LD_PRELOAD library that makes bad timing happen on cue, at moments of a run that a test cannot
// hit by sleeping: the first flush of a file to disk, the replacement's rename, and the first
// shared mapping of a file.
//
// UPD_HOLD_APPEND: at the first fsync, append a line to this file (another writer
//   still at work on the file being wrapped).
// UPD_HOLD_MOVE_FROM, UPD_HOLD_MOVE_TO: at the first fsync, rename this directory
//   (someone tidying up while the run works in it).
// UPD_HOLD_SIGNAL, UPD_HOLD_SIGNAL_AT ("sync" or "rename"): send the process this signal right
//   after the first flush, or right after a rename that succeeded.
// UPD_HOLD_TRUNCATE: right after the first shared mapping of a file, cut that file to this many
//   bytes (another process shortening a file the run reads in place).
// UPD_HOLD_EXCHANGE, UPD_HOLD_EXCHANGE_WITH, UPD_HOLD_EXCHANGE_AS ("UID:GID"): just before the
//   run first opens a file through /proc/self/fd, exchange these two entries with the file-system
//   rights of that user (the directory's owner putting another file where the one examined was).
// The library acts with raw system calls, which it does not see.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/reliability/interposed_calls.h"
#include "tests/reliability/preload.h"

namespace {

using upd::preload::Call;
using upd::preload::Id;

bool synced = false;

const char* setting(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

void signal_at(const char* moment) {
  const char* sig = setting("UPD_HOLD_SIGNAL");
  const char* at = setting("UPD_HOLD_SIGNAL_AT");
  if (sig != nullptr && at != nullptr && strcmp(at, moment) == 0) {
    syscall(SYS_kill, getpid(), atoi(sig));
  }
}

void on_sync() {
  if (synced) return;
  synced = true;
  if (const char* path = setting("UPD_HOLD_APPEND")) {
    upd::preload::raw_append(path, "a line appended while the file was being wrapped\n");
  }
  const char* from = setting("UPD_HOLD_MOVE_FROM");
  const char* to = setting("UPD_HOLD_MOVE_TO");
  if (from != nullptr && to != nullptr) syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to);
  signal_at("sync");
}

bool exchanged = false;

void on_open(const char* path) {
  static const char proc[] = "/proc/self/fd/";
  const char* a = setting("UPD_HOLD_EXCHANGE");
  const char* b = setting("UPD_HOLD_EXCHANGE_WITH");
  const char* as = setting("UPD_HOLD_EXCHANGE_AS");
  if (exchanged || a == nullptr || b == nullptr || as == nullptr || path == nullptr ||
      strncmp(path, proc, sizeof proc - 1) != 0) {
    return;
  }
  exchanged = true;
  // Leaving fs-uid 0 drops the capabilities that override file permissions, until it is back.
  const char* gid = strchr(as, ':');
  const long old_gid = syscall(SYS_setfsgid, gid != nullptr ? atoi(gid + 1) : -1);
  const long old_uid = syscall(SYS_setfsuid, atoi(as));
  syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
  syscall(SYS_setfsuid, old_uid);
  syscall(SYS_setfsgid, old_gid);
}

// Acts before the first flush, before the first open through /proc and after a rename that
// succeeded.
class Hook {
 public:
  explicit Hook(const Call& call) : id_(call.id) {
    if (id_ == Id::fsync) on_sync();
    if (id_ == Id::open) on_open(call.path);
  }
  bool fails() const { return false; }
  void after(long long result) const {
    if (id_ == Id::renameat && result == 0) signal_at("rename");
  }

 private:
  Id id_;
};

bool mapped = false;

void on_map(int fd, int flags) {
  const char* size = setting("UPD_HOLD_TRUNCATE");
  if (mapped || size == nullptr || fd < 0 || (flags & MAP_SHARED) == 0) return;
  mapped = true;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const long w = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
  if (w < 0) return;
  syscall(SYS_ftruncate, w, atol(size));
  syscall(SYS_close, w);
}

}  // namespace

UPD_INTERPOSE_CALLS(Hook)

// mmap is this preload's alone: the others must not see the allocator's own mappings.
extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  static auto real = upd::preload::next<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  void* p = real(addr, length, prot, flags, fd, offset);
  if (p != MAP_FAILED) on_map(fd, flags);
  return p;
}
