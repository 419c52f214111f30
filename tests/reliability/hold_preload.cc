// LD_PRELOAD library that makes bad timing happen on cue, at two moments of a run that a test
// cannot hit by sleeping: the first flush of a file to disk, and the replacement's rename.
//
// UPD_HOLD_APPEND: at the first fsync, append a line to this file (another writer
//   still at work on the file being wrapped).
// UPD_HOLD_MOVE_FROM, UPD_HOLD_MOVE_TO: at the first fsync, rename this directory
//   (someone tidying up while the run works in it).
// UPD_HOLD_SIGNAL, UPD_HOLD_SIGNAL_AT ("sync" or "rename"): send the process this signal right
//   after the first flush, or right after a rename that succeeded.
// The library acts with raw system calls, which it does not see.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Acts before the first flush and after a rename that succeeded.
class Hook {
 public:
  explicit Hook(const Call& call) : id_(call.id) {
    if (id_ == Id::fsync) on_sync();
  }
  bool fails() const { return false; }
  void after(long long result) const {
    if (id_ == Id::renameat && result == 0) signal_at("rename");
  }

 private:
  Id id_;
};

}  // namespace

UPD_INTERPOSE_CALLS(Hook)
