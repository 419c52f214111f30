// The wrapping flow both wrappers share: one stream from the plain file to its wrapped form.
#pragma once

#include <cstdint>
#include <string>

#include "codec/form.h"
#include "flows/formats.h"
#include "platform/status.h"

namespace upd::flows {

enum class Wrapped {
  done,           // the file now holds its wrapped form
  not_opened,     // the file could not be opened
  input_failed,   // not a regular file, a failed read, or changed while it was wrapped
  output_failed,  // the wrapped form could not be written
  too_large,      // beyond what the length field can say
  close_failed,   // the finished file could not be closed
  keys_unusable,  // the key file asked for cannot be used; the file was not opened
};

// What a wrapper is asked to write.
struct WrapRequest {
  codec::Form form = codec::Form::basic;
  const char* key_file = nullptr;  // --keys FILE; nullptr: the build's keys
  std::int16_t param1 = 0;         // the numbers of an extended header
  std::int16_t param2 = 0;
};

// Replaces the file at `path`, under the same name, with its wrapped form in the form and under
// the keys `request` asks for (pick_keys). Prints nothing. On any outcome but `done` the file is as
// it was and no temporary file remains; memory running out throws std::bad_alloc, with the same
// promise once the exception has passed the caller's frame. Expects prepare_process() to have run.
// `why`, when given, gets the failure behind an outcome other than `done` (EFBIG for `too_large`);
// `key_error`, why the key file cannot be used.
Wrapped wrap_file(const std::string& path, const WrapRequest& request,
                  platform::Status* why = nullptr, KeyFileError* key_error = nullptr);

}  // namespace upd::flows
