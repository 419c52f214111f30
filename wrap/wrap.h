// The wrapping pass shared by the wrappers: one stream from the plain file to its wrapped form.
#pragma once

#include <string>
#include <variant>

#include "codec/header.h"
#include "codec/scramble.h"

namespace upd::wrap {

using Header = std::variant<codec::UpdateHeader, codec::ExtendedHeader>;

inline constexpr int EXIT_CLOSE_FAILED = 255;

// Replaces the file at `path`, under the same name, with `header` (its body_length and checksum
// filled in from the content) followed by the content scrambled with `keys`. Reports failures
// with the wrappers' fixed messages and returns the exit status; on any failure the file is left
// as it was and no temporary file remains.
int wrap_file(const std::string& path, const codec::KeyStream& keys, Header header);

// Reports a failed allocation as a failure to write the wrapped form, the file itself being fine;
// returns the exit status. The caller catches std::bad_alloc where the run's owners of files are
// still on the stack, so that unwinding removes the temporary file.
int out_of_memory();

}  // namespace upd::wrap
