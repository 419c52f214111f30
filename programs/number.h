// The numbers of the updencx command line.
#pragma once

#include <cstdint>
#include <string_view>

namespace upd::cli {

// Reads `text` as a decimal integer: leading C white space skipped, an optional sign, then digits
// up to the first non-digit. Text without digits gives 0. The result is the signed value modulo
// 65,536; overflow is never reported, however many digits follow.
std::int16_t parse_param(std::string_view text);

}  // namespace upd::cli
