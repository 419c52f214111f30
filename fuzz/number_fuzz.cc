// updencx's number parser against its rule, written another way: C white space skipped, an
// optional sign, decimal digits up to the first non-digit, no digits giving 0, the value modulo
// 65,536 read as signed 16 bits, for text of any length; and against the C library's reading
// where the digits fit in a long long.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "programs/number.h"

namespace {

using upd::fuzz::check;

// Sums digit * 10^k mod 65,536 from the last digit back.
std::int16_t reference(std::string_view t, std::size_t* digits) {
  std::size_t i = t.find_first_not_of(" \t\n\v\f\r");
  *digits = 0;
  if (i == std::string_view::npos) return 0;
  bool negative = false;
  if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
  std::size_t end = i;
  while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
  *digits = end - i;
  std::uint32_t value = 0;
  std::uint32_t power = 1;
  for (std::size_t k = end; k > i; --k) {
    value = (value + static_cast<std::uint32_t>(t[k - 1] - '0') * power) % 65536;
    power = power * 10 % 65536;
  }
  if (negative) value = (65536 - value) % 65536;
  return static_cast<std::int16_t>(value >= 32768 ? static_cast<int>(value) - 65536
                                                  : static_cast<int>(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::int16_t got = upd::cli::parse_param(text);
  std::size_t digits = 0;
  check(got == reference(text, &digits));
  if (digits <= 18 && text.find('\0') == std::string_view::npos) {
    const std::string copy(text);
    errno = 0;
    const long long value = std::strtoll(copy.c_str(), nullptr, 10);
    check(errno == 0);
    check(got == static_cast<std::int16_t>(static_cast<std::uint16_t>(value)));
  }
  return 0;
}
