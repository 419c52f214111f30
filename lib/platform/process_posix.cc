// Signal dispositions and the removal of temporary files on an interrupt.
#include <signal.h>
#include <unistd.h>

#include "platform/internal.h"
#include "platform/process.h"

namespace upd::platform {
namespace {

constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};

int hold_depth = 0;            // InterruptHolds alive
bool held_until_exit = false;  // interrupts stay blocked whatever the holds restore

void on_interrupt(int sig) {
  internal::remove_cleanup_files();
  // Die of the same signal, so the parent sees what happened.
  signal(sig, SIG_DFL);
  raise(sig);
}

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : INTERRUPTS) sigaddset(&set, sig);
  return set;
}

}  // namespace

bool prepare_process() {
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sa.sa_mask = interrupt_set();  // one handler at a time
  for (int sig : INTERRUPTS) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    // A job started with an interrupt ignored (nohup, background shells) keeps it ignored.
    if (old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
  }
  return internal::reserve_out_of_memory();
}

void end_as_broken_pipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);  // not reached
}

// Holds nest (creating a temporary file registers it under a second one); only the outermost
// changes the mask, and restores it as it was. The programs are single-threaded.
InterruptHold::InterruptHold() {
  static_assert(sizeof(sigset_t) <= sizeof(saved_) && alignof(sigset_t) <= 8);
  if (hold_depth++ > 0) return;
  sigset_t set = interrupt_set();
  sigprocmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(saved_));
}

InterruptHold::~InterruptHold() {
  if (--hold_depth > 0) return;
  sigset_t restore = *reinterpret_cast<const sigset_t*>(saved_);
  if (held_until_exit) {
    for (int sig : INTERRUPTS) sigaddset(&restore, sig);
  }
  sigprocmask(SIG_SETMASK, &restore, nullptr);
}

// A signal that arrives while held is discarded when the process exits, which is the point.
void hold_interrupts_until_exit() {
  held_until_exit = true;
  sigset_t set = interrupt_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace upd::platform
