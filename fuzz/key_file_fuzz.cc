// The key-file parser on any text: it never fails but with a line of the text and a reason, it
// leaves the set alone when it refuses, what it accepts holds no zero byte and reads back the
// same when written out again, and a comment line before the text moves its fault down by one.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/key_file.h"
#include "fuzz/check.h"

namespace {

using upd::codec::Key;
using upd::codec::KeyFileFault;
using upd::codec::KeyValues;

using upd::fuzz::check;

KeyValues base() {
  KeyValues k;
  std::fill(k.key_a.begin(), k.key_a.end(), 0x11);
  std::fill(k.key_b.begin(), k.key_b.end(), 0x22);
  std::fill(k.xkey_1.begin(), k.xkey_1.end(), 0x33);
  std::fill(k.xkey_2.begin(), k.xkey_2.end(), 0x44);
  std::fill(k.xtag.begin(), k.xtag.end(), 0x55);
  return k;
}

std::string hex(Key k) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : k) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

std::size_t lines_in(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const KeyValues start = base();
  KeyValues keys = start;
  KeyFileFault fault;
  const bool ok = upd::codec::parse_key_file(text, &keys, &fault);
  if (!ok) {
    check(keys == start);
    check(fault.line >= 1 && fault.line <= lines_in(text));
    check(!fault.reason().empty() && fault.reason().size() < fault.text.size() - 1);
    check(fault.reason().find('\n') == std::string_view::npos);
  } else {
    for (const Key k :
         {Key(keys.key_a), Key(keys.key_b), Key(keys.xkey_1), Key(keys.xkey_2), Key(keys.xtag)}) {
      check(std::find(k.begin(), k.end(), 0) == k.end());
    }
    const std::string again = "xtag=" + hex(keys.xtag) + "\r\n  key_b = " + hex(keys.key_b) +
                              " # b\n\tkey_a\t=\t" + hex(keys.key_a) +
                              "\nxkey_2 = " + hex(keys.xkey_2) + "\nxkey_1 = " + hex(keys.xkey_1);
    KeyValues back{};
    check(upd::codec::parse_key_file(again, &back, &fault) && back == keys);
  }
  // One line more in front, and the verdict is the same one line further down.
  if (!text.starts_with("\xEF\xBB\xBF")) {
    KeyValues shifted = start;
    KeyFileFault moved;
    const bool also =
        upd::codec::parse_key_file("# before\n" + std::string(text), &shifted, &moved);
    check(also == ok);
    if (ok) check(shifted == keys);
    if (!ok) {
      check(moved.line == fault.line + 1);
      // A repeated name tells where it came first, a line further down too.
      const std::size_t first = fault.reason().find("(first on line ");
      check(first == std::string_view::npos
                ? moved.reason() == fault.reason()
                : moved.reason().substr(0, first) == fault.reason().substr(0, first));
    }
  }
  return 0;
}
