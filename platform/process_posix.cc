// Signal dispositions and the removal of temporary files on an interrupt.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "platform/process.h"

namespace upd::platform {
namespace {

constexpr int SLOTS = 4;
constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the signal handler: only plain pointers that are written before they are armed.
const char* volatile cleanup_paths[SLOTS];

int hold_depth = 0;  // InterruptHolds alive

void on_interrupt(int sig) {
  for (int i = 0; i < SLOTS; ++i) {
    const char* p = cleanup_paths[i];
    if (p != nullptr) unlink(p);
  }
  // Die of the same signal, so the parent sees what happened.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Room for the exception object and what unwinding to the catch needs.
constexpr std::size_t OUT_OF_MEMORY_RESERVE = 16 << 10;
void* out_of_memory_reserve = nullptr;

// Called by operator new when the heap has nothing left: without the reserve given back, the
// runtime could not allocate the std::bad_alloc either, and would abort.
void on_out_of_memory() {
  std::free(out_of_memory_reserve);
  out_of_memory_reserve = nullptr;
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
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
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sa.sa_mask = interrupt_set();  // one handler at a time
  for (int sig : INTERRUPTS) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    // A job started with an interrupt ignored (nohup, background shells) keeps it ignored.
    if (old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
  }
  out_of_memory_reserve = std::malloc(OUT_OF_MEMORY_RESERVE);
  if (out_of_memory_reserve == nullptr) return false;
  std::set_new_handler(on_out_of_memory);
  return true;
}

int register_cleanup(const char* path) {
  InterruptHold hold;
  for (int i = 0; i < SLOTS; ++i) {
    if (cleanup_paths[i] == nullptr) {
      cleanup_paths[i] = path;
      return i;
    }
  }
  return -1;
}

void unregister_cleanup(int slot) {
  if (slot < 0 || slot >= SLOTS) return;
  InterruptHold hold;
  cleanup_paths[slot] = nullptr;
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
  sigprocmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved_), nullptr);
}

}  // namespace upd::platform
