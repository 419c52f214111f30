// minisign's file formats: lines, prefixes and strict base64.
#include "trust/minisign.h"

#include <algorithm>
#include <cstring>

namespace upd::trust {
namespace {

// The space after the colon belongs to both prefixes, so a line without it is refused.
constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The place of `c` in ALPHABET, or -1. '=' gives -1 too, so base64_decode() must deal with padding
// before it asks here.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The lines of `text`, each without its "\n" or "\r\n"; empty lines at the end are dropped.
// Fails on a NUL byte, which no text file of minisign's holds.
bool split_lines(std::string_view text, std::vector<std::string_view>* out) {
  if (text.find('\0') != std::string_view::npos) return false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // When no "\n" is left, `end` is npos and substr() takes the rest, so a last line without a
    // line end still counts.
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The views point into `text`, which must outlive them.
    out->push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!out->empty() && out->back().empty()) out->pop_back();
  return true;
}

// Decodes a base64 line that must give exactly `size` bytes.
bool decode_exact(std::string_view line, std::size_t size, std::vector<std::uint8_t>* out) {
  return base64_decode(line, out) && out->size() == size;
}

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Four characters for each started group of three bytes: 42 bytes give (42 + 2) / 3 * 4 = 56.
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t n = std::min<std::size_t>(3, size - i);
    // Three bytes are packed into 24 bits, first byte highest, and cut into four 6-bit indexes. A
    // lone 0x41 gives 0x410000, so indexes 16 and 16, then padding: "QQ==".
    std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (n > 2) v |= data[i + 2];
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += n > 1 ? ALPHABET[(v >> 6) & 63] : '=';
    out += n > 2 ? ALPHABET[v & 63] : '=';
  }
  return out;
}

bool base64_decode(std::string_view text, std::vector<std::uint8_t>* out) {
  out->clear();
  if (text.size() % 4 != 0) return false;
  out->reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding can stand only in the last two places of the last group. Anywhere else '=' falls
      // through to the test below and fails as a character outside the alphabet.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      // Nothing may follow padding.
      if (pad != 0 || (v[k] = base64_value(c)) < 0) return false;
    }
    // "QQ==" gives 0x410000, whose low 16 bits are zero, so it decodes to 0x41. "QR==" gives
    // 0x411000 and is refused, though its first byte is the same.
    const std::uint32_t bits =
        static_cast<std::uint32_t>(v[0]) << 18 | static_cast<std::uint32_t>(v[1]) << 12 |
        static_cast<std::uint32_t>(v[2]) << 6 | static_cast<std::uint32_t>(v[3]);
    // The bits behind the last byte must be zero: one spelling per byte string.
    if ((pad == 1 && (bits & 0xFF) != 0) || (pad == 2 && (bits & 0xFFFF) != 0)) return false;
    out->push_back(static_cast<std::uint8_t>(bits >> 16));
    if (pad < 2) out->push_back(static_cast<std::uint8_t>(bits >> 8));
    if (pad < 1) out->push_back(static_cast<std::uint8_t>(bits));
  }
  return true;
}

const char* parse_public_key(std::string_view text, PublicKey* out) {
  if (text.size() > MAX_KEY_FILE) return "too large for a minisign public key";
  std::vector<std::string_view> lines;
  if (!split_lines(text, &lines)) return "not a text file";
  if (lines.empty()) return "empty";
  if (!lines[0].starts_with(UNTRUSTED)) return "not a minisign public key (no untrusted comment)";
  if (lines.size() < 2) return "truncated: no key after the comment";
  std::vector<std::uint8_t> raw;
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The length is tested first, so that
  // raw[0] and raw[1] exist when they are read.
  if (!decode_exact(lines[1], 42, &raw) || raw[0] != 'E' || raw[1] != 'd') {
    return "not a minisign public key";
  }
  if (lines.size() > 2) {
    // Looks for a second comment line only to give a more exact reason; any text after the key is
    // refused. `out` is written after this, so a refused file leaves it as it was.
    for (std::size_t i = 2; i < lines.size(); ++i) {
      if (lines[i].starts_with(UNTRUSTED)) return "several keys in one file";
    }
    return "text after the key";
  }
  std::memcpy(out->id.data(), raw.data() + 2, 8);
  std::memcpy(out->key.data(), raw.data() + 10, 32);
  return nullptr;
}

const char* parse_signature(std::string_view text, Signature* out) {
  if (text.size() > MAX_SIGNATURE_FILE) return "too large for a minisign signature";
  std::vector<std::string_view> lines;
  if (!split_lines(text, &lines)) return "not a text file";
  if (lines.empty()) return "empty";
  if (!lines[0].starts_with(UNTRUSTED)) return "not a minisign signature (no untrusted comment)";
  if (lines.size() < 4) return "truncated";
  std::vector<std::uint8_t> raw;
  // 74 bytes: 2 of algorithm, 8 of key id, 64 of signature.
  if (!decode_exact(lines[1], 74, &raw)) return "not a minisign signature";
  if (raw[0] == 'E' && raw[1] == 'D') {
    out->algorithm = Algorithm::hashed;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    out->algorithm = Algorithm::legacy;
  } else {
    return "unknown signature algorithm";
  }
  // Copied before the global signature is decoded, because that reuses `raw`. A failure further
  // down therefore leaves `out` partly filled, to be used only when nullptr is returned.
  std::memcpy(out->key_id.data(), raw.data() + 2, 8);
  std::memcpy(out->signature.data(), raw.data() + 10, 64);
  if (!lines[2].starts_with(TRUSTED)) return "not a minisign signature (no trusted comment)";
  if (!decode_exact(lines[3], 64, &raw)) return "not a minisign signature (global signature)";
  if (lines.size() > 4) return "text after the signature";
  out->trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
  std::memcpy(out->global_signature.data(), raw.data(), 64);
  return nullptr;
}

std::optional<std::string_view> signed_file_name(std::string_view comment) {
  while (true) {
    const std::size_t end = comment.find('\t');
    const std::string_view field = comment.substr(0, end);
    // For "timestamp:1\tfile:a.bin" the first field does not match, the text up to and including
    // the tab is dropped, and "a.bin" is returned. A bare "file:" gives an empty name, not
    // nullopt. The result points into `comment`.
    if (field.starts_with("file:")) return field.substr(5);
    if (end == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(end + 1);
  }
}

std::string key_id_hex(const KeyId& id) {
  std::string out;
  constexpr char HEX[] = "0123456789ABCDEF";
  // Goes from the last byte to the first, as the id is little-endian: bytes 07 96 72 F6 38 0B 7F
  // 7A print as 7A7F0B38F6729607. The test comes before the decrement, so the unsigned index ends
  // after 0.
  for (std::size_t i = id.size(); i-- > 0;) {
    out += HEX[id[i] >> 4];
    out += HEX[id[i] & 15];
  }
  return out;
}

}  // namespace upd::trust
