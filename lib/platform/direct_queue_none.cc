// Where io_uring is not built in: no queue, so large bodies take the other ways.
#include <cerrno>

#include "platform/direct_queue.h"

namespace upd::platform::internal {

DirectQueue::~DirectQueue() = default;
// Refuses without touching the file, whose position and flags stay as they were for whatever way
// is used instead.
DirectQueue::Opened DirectQueue::open(File&) { return Opened::refused; }
// Succeeds with a null block, so the status alone does not tell a caller that there is memory to
// fill.
Status DirectQueue::take(std::uint8_t** block) {
  *block = nullptr;
  return ok_status();
}
Status DirectQueue::put(std::uint8_t*, std::size_t, std::uint64_t) { return ok_status(); }
Status DirectQueue::drain() { return ok_status(); }
// False leaves all three outputs unwritten; they hold nothing to read after it.
bool DirectQueue::next_refused(const std::uint8_t**, std::size_t*, std::uint64_t*) { return false; }
Status DirectQueue::submit(unsigned) { return ok_status(); }
Status DirectQueue::complete_one() { return ok_status(); }

ReadQueue::~ReadQueue() = default;
DirectQueue::Opened ReadQueue::open(File&) { return DirectQueue::Opened::refused; }
Status ReadQueue::start(std::uint64_t) { return ok_status(); }
// Reports the refusal through the flag, not the status: size is 0, while the data pointer and
// offset stay unwritten.
Status ReadQueue::next(const std::uint8_t**, std::size_t* size, std::uint64_t*, bool* refused) {
  *size = 0;
  *refused = true;
  return ok_status();
}
Status ReadQueue::submit(unsigned, std::uint64_t) { return ok_status(); }
Status ReadQueue::complete_one() { return ok_status(); }
void ReadQueue::drop() {}

}  // namespace upd::platform::internal
