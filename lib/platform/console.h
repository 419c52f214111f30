// The console and the standard streams, written byte for byte.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/status.h"

namespace upd::platform {

// Writes `text` to the controlling terminal, bypassing any redirection of the standard streams.
// Without a terminal (a job with none) it goes to standard error, so an error is never silent.
void console_write(std::string_view text);

void stdout_write(std::string_view text);
void stderr_write(std::string_view text);

// Writes all of `data` to standard output, checked. A reader that has gone away shows as a failed
// write (EPIPE), once prepare_process has run; the path in a failure is "standard output".
Status stdout_write_all(std::span<const std::uint8_t> data);

// Whether standard output is a terminal.
bool stdout_is_terminal();

}  // namespace upd::platform
