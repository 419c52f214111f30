// The wrapping flow both wrappers share: one stream from the plain file to its wrapped form.
#pragma once

#include <cstdint>
#include <string>

#include "codec/form.h"
#include "platform/status.h"

namespace upd::flows {

enum class Wrapped {
  done,           // the file now holds its wrapped form
  not_opened,     // the file could not be opened
  input_failed,   // not a regular file, a failed read, or changed while it was wrapped
  output_failed,  // the wrapped form could not be written
  too_large,      // beyond what the length field can say
  close_failed,   // the finished file could not be closed
};

// Replaces the file at `path`, under the same name, with its wrapped form in `form` (the numbers
// go into an extended header). Prints nothing. On any outcome but `done` the file is as it was and
// no temporary file remains; memory running out throws std::bad_alloc, with the same promise once
// the exception has passed the caller's frame. Expects prepare_process() to have run. `why`, when
// given, gets the failure behind an outcome other than `done` (EFBIG for `too_large`).
Wrapped wrap_file(const std::string& path, const codec::FormCodec& form, std::int16_t param1 = 0,
                  std::int16_t param2 = 0, platform::Status* why = nullptr);

}  // namespace upd::flows
