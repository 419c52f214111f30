// Process-wide settings every program makes before it touches a file.
#pragma once

#include <cstdint>

namespace upd::platform {

// Ignores SIGXFSZ and SIGPIPE, so a file-size limit or a reader gone away shows as a failed write
// instead of killing the process mid-file or after its work is done, and makes SIGINT, SIGTERM and
// SIGHUP (on Windows: Ctrl+C, Ctrl+Break and closing the console) remove the registered temporary
// files before the process dies of them. Sets memory aside so that a failed allocation can still
// throw std::bad_alloc when the heap is exhausted; returns false when even that memory is not
// there.
bool prepare_process();

// Ends the process as a writer to a pipe whose reader has gone away ends: of SIGPIPE on POSIX,
// which a shell shows as status 141; with status 141 on Windows, which has no such signal.
[[noreturn]] void end_as_broken_pipe();

class Directory;

// Registers the temporary file `name` in `dir`, the file `device` and `inode`, for removal on an
// interrupt (only while the name still leads to that file); returns a slot for unregister_cleanup,
// or -1 when all slots are taken. `dir` and `name` must stay valid until it is unregistered.
int register_cleanup(const Directory& dir, const char* name, std::uint64_t device,
                     std::uint64_t inode);

// Forgets a slot. Call it under an InterruptHold when the file has just been renamed, so a signal
// cannot land between the rename and forgetting the old name.
void unregister_cleanup(int slot);

// From now until the process exits, SIGINT, SIGTERM and SIGHUP (the console's control events)
// are held back: the work is done, and the run ends with its own status.
void hold_interrupts_until_exit();

// Holds SIGINT, SIGTERM and SIGHUP (the console's control events) back for as long as it lives.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;

 private:
  // The signal mask to restore (a sigset_t on POSIX), opaque so that this header names no OS type.
  alignas(8) unsigned char saved_[128];
};

}  // namespace upd::platform
