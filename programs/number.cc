// Decimal parsing in wrapping arithmetic, so no input can overflow a signed type.
#include "programs/number.h"

#include <cstddef>

namespace upd::cli {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::int16_t parse_param(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Only the low 16 bits survive, and they depend only on the low 16 bits of every step, so the
  // value is kept modulo 65,536 in an unsigned type throughout.
  std::uint16_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(text[i] - '0'));
  }
  if (negative) value = static_cast<std::uint16_t>(0u - value);
  // Two's complement reading of the low 16 bits, defined since C++20.
  return static_cast<std::int16_t>(value);
}

}  // namespace upd::cli
