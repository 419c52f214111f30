// The key-file reader: line by line, each line checked whole before the next.
#include "codec/key_file.h"

#include <algorithm>
#include <span>

#include "codec/sha256.h"

namespace upd::codec {
namespace {

// Turns key-file text into a KeyValues and gives a key set its short name. parse_key_file splits
// the text and keeps a local copy of the caller's set, with one Slot per key pointing into that
// copy; take_line finds the slot, validates the value and writes it through the span. The caller's
// set changes only once the last line has passed. A Reason fills the fault text and converts to
// false, so a failing check reports and returns in one expression.
struct Slot {
  const char* name;
  std::span<std::uint8_t> bytes;
  std::size_t seen = 0;  // the line it came on; 0: not yet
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

// The reason of a fault, put together from pieces (words and numbers) in its fixed buffer, cut
// short if need be.
class Reason {
 public:
  explicit Reason(KeyFileFault* fault) : text_(fault->text) { text_[0] = '\0'; }
  Reason& operator<<(std::string_view s) {
    for (char c : s) {
      // The last byte is kept for the NUL, so at most 95 characters fit; the rest are dropped
      // without an error.
      if (size_ + 1 < text_.size()) text_[size_++] = c;
    }
    text_[size_] = '\0';
    return *this;
  }
  Reason& operator<<(std::size_t n) {
    char digits[20];
    std::size_t k = 0;
    // Runs at least once so that 0 prints as "0". Digits come out lowest first, 14 as '4' then
    // '1', hence the backward walk below.
    do {
      digits[k++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (k > 0) *this << std::string_view(&digits[--k], 1);
    return *this;
  }
  // Always false: the line is wrong.
  operator bool() const { return false; }

 private:
  std::array<char, 96>& text_;
  std::size_t size_ = 0;
};

// Checks one "NAME = HEX" line and stores its value; false, with the reason in `*fault`, when it
// is wrong.
bool take_line(std::string_view line, std::span<Slot> slots, std::size_t number,
               KeyFileFault* fault) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return Reason(fault) << "not NAME = HEX";
  const std::string_view name = trim(line.substr(0, eq));
  std::string_view value = line.substr(eq + 1);
  if (const std::size_t hash = value.find('#'); hash != std::string_view::npos) {
    value = value.substr(0, hash);
  }
  value = trim(value);
  const auto slot =
      std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.name == name; });
  if (slot == slots.end()) {
    if (name.empty()) return Reason(fault) << "not NAME = HEX";
    if (!quotable(name)) return Reason(fault) << "unknown name";
    return Reason(fault) << "unknown name '" << name << "'";
  }
  if (slot->seen != 0) {
    return Reason(fault) << slot->name << " given twice (first on line " << slot->seen << ")";
  }
  // An empty value passes this test and is caught by the length check below, as 0 bytes.
  if (!std::all_of(value.begin(), value.end(), [](char c) { return hex_value(c) >= 0; })) {
    return Reason(fault) << slot->name << ": not hexadecimal digits";
  }
  const std::size_t need = slot->bytes.size();
  // For key_b, need is 7: 12 digits are reported as 6 bytes, 13 as "13 digits", since an odd count
  // is no whole number of bytes.
  if (value.size() != 2 * need) {
    Reason r(fault);
    r << slot->name << " needs " << need << " bytes (" << 2 * need << " hex digits), not ";
    if (value.size() % 2 != 0) return r << value.size() << " digits";
    return r << value.size() / 2;
  }
  // Sized for the longest key, key_a; a longer slot would overrun it. The slot is written only
  // after every byte has passed.
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < need; ++i) {
    bytes[i] =
        static_cast<std::uint8_t>(hex_value(value[2 * i]) << 4 | hex_value(value[2 * i + 1]));
    if (bytes[i] == 0) return Reason(fault) << slot->name << ": byte " << i + 1 << " is zero";
  }
  std::copy_n(bytes.begin(), need, slot->bytes.begin());
  slot->seen = number;
  return true;
}

}  // namespace

bool parse_key_file(std::string_view text, KeyValues* keys, KeyFileFault* fault) {
  KeyValues got = *keys;
  Slot slots[] = {{"key_a", got.key_a},
                  {"key_b", got.key_b},
                  {"xkey_1", got.xkey_1},
                  {"xkey_2", got.xkey_2},
                  {"xtag", got.xtag}};
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // Without a final '\n', end equals the size, and end + 1 would reach past the text. A closing
    // newline leaves the text empty, so it adds no extra line.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    bool good = true;
    // Tested before comments are skipped, so a zero byte is refused in a comment line too.
    if (line.find('\0') != std::string_view::npos) {
      good = Reason(fault) << "a zero byte in the text";
    } else if (line = trim(line); !line.empty() && line.front() != '#') {
      good = take_line(line, slots, number, fault);
    }
    if (!good) {
      fault->line = number;
      return false;
    }
  }
  *keys = got;
  return true;
}

std::string fingerprint(const KeyValues& keys) {
  // 8 + 7 + 7 + 6 + 7 = 35 bytes. The order below is part of the name: another order would give
  // the same set a different fingerprint.
  std::array<std::uint8_t, 35> all{};
  auto at = all.begin();
  for (const Key k :
       {Key(keys.key_a), Key(keys.key_b), Key(keys.xkey_1), Key(keys.xkey_2), Key(keys.xtag)}) {
    at = std::copy(k.begin(), k.end(), at);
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
