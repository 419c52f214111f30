// The console and the standard streams, written byte for byte.
#pragma once

#include <string_view>

namespace upd::platform {

// Writes `text` to the controlling terminal, bypassing any redirection of the standard streams.
// Without a terminal (a job with none) it goes to standard error, so an error is never silent.
void console_write(std::string_view text);

void stdout_write(std::string_view text);
void stderr_write(std::string_view text);

}  // namespace upd::platform
