// Console control events and the removal of temporary files when one ends the process.
#include <windows.h>

#include "platform/internal.h"
#include "platform/native_windows.h"
#include "platform/process.h"

namespace upd::platform {
namespace {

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

// Set, under the hold, once a replacement is in place; read by the handler under the hold too.
bool finishing = false;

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
  // Never left unless the work is done: the program stops at its next hold while the process is
  // ended.
  EnterCriticalSection(&hold_lock());
  if (finishing) {
    // The work is done: the run ends by itself, with its own status. Returning would not do, as
    // the system ends the process once the handlers of a closing console have returned; this
    // thread waits instead, and goes when the process exits.
    LeaveCriticalSection(&hold_lock());
    Sleep(INFINITE);
  }
  // A file still open in the program goes when the process ends and closes it.
  internal::remove_cleanup_files();
  // Ended here rather than by the default handler, which under wine exits with status 0: the
  // status must say that the run was interrupted, as a death by signal does on POSIX.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

bool prepare_process() {
  // A missing drive or disk is an error to report, not a dialog box to wait on.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  hold_lock();
  SetConsoleCtrlHandler(on_control, TRUE);
  return internal::reserve_out_of_memory();
}

// The status a POSIX shell shows for a writer that SIGPIPE ended, so scripts see the same.
void end_as_broken_pipe() { ExitProcess(141); }

void hold_interrupts_until_exit() {
  EnterCriticalSection(&hold_lock());
  finishing = true;
  LeaveCriticalSection(&hold_lock());
}

InterruptHold::InterruptHold() { EnterCriticalSection(&hold_lock()); }

InterruptHold::~InterruptHold() { LeaveCriticalSection(&hold_lock()); }

}  // namespace upd::platform
