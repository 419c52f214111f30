// The key-file reader: line by line, each line checked whole before the next.
#include "codec/key_file.h"

#include <algorithm>
#include <span>
#include <vector>

#include "codec/sha256.h"

namespace upd::codec {
namespace {

struct Slot {
  std::string_view name;
  std::span<std::uint8_t> bytes;
};

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A name fit to quote in a message: what a name could be, and short.
bool quotable(std::string_view name) {
  return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Checks one "NAME = HEX" line and stores its value; returns the reason it is wrong, or "".
std::string take_line(std::string_view line, std::span<Slot> slots, std::vector<std::size_t>& seen,
                      std::size_t number) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "not NAME = HEX";
  const std::string_view name = trim(line.substr(0, eq));
  std::string_view value = line.substr(eq + 1);
  if (const std::size_t hash = value.find('#'); hash != std::string_view::npos) {
    value = value.substr(0, hash);
  }
  value = trim(value);
  const auto slot =
      std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.name == name; });
  if (slot == slots.end()) {
    if (name.empty()) return "not NAME = HEX";
    return quotable(name) ? "unknown name '" + std::string(name) + "'" : "unknown name";
  }
  const std::string what(slot->name);
  std::size_t& first = seen[slot - slots.begin()];
  if (first != 0) return what + " given twice (first on line " + std::to_string(first) + ")";
  if (!std::all_of(value.begin(), value.end(), [](char c) { return hex_value(c) >= 0; })) {
    return what + ": not hexadecimal digits";
  }
  const std::size_t need = slot->bytes.size();
  if (value.size() != 2 * need) {
    std::string got = value.size() % 2 == 0 ? std::to_string(value.size() / 2)
                                            : std::to_string(value.size()) + " digits";
    return what + " needs " + std::to_string(need) + " bytes (" + std::to_string(2 * need) +
           " hex digits), not " + got;
  }
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < need; ++i) {
    bytes[i] =
        static_cast<std::uint8_t>(hex_value(value[2 * i]) << 4 | hex_value(value[2 * i + 1]));
    if (bytes[i] == 0) return what + ": byte " + std::to_string(i + 1) + " is zero";
  }
  std::copy_n(bytes.begin(), need, slot->bytes.begin());
  first = number;
  return "";
}

}  // namespace

bool parse_key_file(std::string_view text, KeyValues* keys, KeyFileFault* fault) {
  KeyValues got = *keys;
  Slot slots[] = {{"key_a", got.key_a},
                  {"key_b", got.key_b},
                  {"xkey_1", got.xkey_1},
                  {"xkey_2", got.xkey_2},
                  {"xtag", got.xtag}};
  std::vector<std::size_t> seen(std::size(slots), 0);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string reason;
    if (line.find('\0') != std::string_view::npos) {
      reason = "a zero byte in the text";
    } else if (line = trim(line); !line.empty() && line.front() != '#') {
      reason = take_line(line, slots, seen, number);
    }
    if (!reason.empty()) {
      fault->line = number;
      fault->reason = std::move(reason);
      return false;
    }
  }
  *keys = got;
  return true;
}

std::string fingerprint(const KeyValues& keys) {
  std::vector<std::uint8_t> all;
  for (const Key k :
       {Key(keys.key_a), Key(keys.key_b), Key(keys.xkey_1), Key(keys.xkey_2), Key(keys.xtag)}) {
    all.insert(all.end(), k.begin(), k.end());
  }
  const Sha256Digest d = sha256(all);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += HEX[d[i] >> 4];
    out += HEX[d[i] & 15];
  }
  return out;
}

}  // namespace upd::codec
