// Console control events and the removal of temporary files when one ends the process.
#include <windows.h>

#include <cstdlib>
#include <new>

#include "platform/native_windows.h"
#include "platform/process.h"

namespace upd::platform {
namespace {

constexpr int SLOTS = 4;

const char* volatile cleanup_paths[SLOTS];

// The handler runs on a thread of its own while the program goes on, so "holding" an interrupt
// means holding this lock: the handler waits for it before it removes anything. It is recursive,
// so holds nest.
CRITICAL_SECTION& hold_lock() {
  static CRITICAL_SECTION* lock = [] {
    static CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    return &cs;
  }();
  return *lock;
}

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  // Never left: the program stops at its next hold while the process is ended.
  EnterCriticalSection(&hold_lock());
  for (int i = 0; i < SLOTS; ++i) {
    const char* p = cleanup_paths[i];
    // A file still open in the program goes when the process ends and closes it.
    if (p != nullptr) native::delete_file(native::file_path(p));
  }
  // Ended here rather than by the default handler, which under wine exits with status 0: the
  // status must say that the run was interrupted, as a death by signal does on POSIX.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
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

}  // namespace

bool prepare_process() {
  // A missing drive or disk is an error to report, not a dialog box to wait on.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  hold_lock();
  SetConsoleCtrlHandler(on_control, TRUE);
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

InterruptHold::InterruptHold() { EnterCriticalSection(&hold_lock()); }

InterruptHold::~InterruptHold() { LeaveCriticalSection(&hold_lock()); }

}  // namespace upd::platform
