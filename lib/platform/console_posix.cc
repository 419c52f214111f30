// Console output through /dev/tty; standard streams through their descriptors, untranslated.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace upd::platform {
namespace {

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // Interrupted before any byte went out, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failed report
    // A write may take only part: if 4 of 10 bytes go out, the loop goes round with the other 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void console_write(std::string_view text) {
  // O_CLOEXEC keeps the descriptor out of a program started meanwhile by another thread.
  int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    write_fd(STDERR_FILENO, text);
    return;
  }
  write_fd(fd, text);
  ::close(fd);
}

void stdout_write(std::string_view text) { write_fd(STDOUT_FILENO, text); }
void stderr_write(std::string_view text) { write_fd(STDERR_FILENO, text); }

Status stdout_write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(Op::write, "standard output", errno);
    // A zero return sets no errno, so a code is supplied here; looping on instead could spin
    // forever.
    if (n == 0) return os_error(Op::write, "standard output", ENOSPC);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return ok_status();
}

// isatty gives 0 on an error too, so a closed descriptor counts as no terminal.
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace upd::platform
