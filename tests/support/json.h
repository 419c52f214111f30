// A strict reader of JSON objects whose values are strings, numbers, booleans or null: every rule
// of the grammar is kept, strings must be well-formed UTF-8 and escapes pair their surrogates.
#pragma once

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace upd::test {

// Parses one flat JSON object into a map, refusing input at the first breach of the grammar.
// Json::object starts a reader over the text; read_object calls read_string and read_value for
// each member, and these advance one shared position, i_. A false result abandons the whole parse,
// so no method restores the position. `kind` tells how to take `text`, which for null and booleans
// holds the word itself.
struct JsonValue {
  enum Kind { null, string, number, boolean } kind = null;
  std::string text;  // a string decoded to UTF-8, or a number's digits
};
using JsonObject = std::map<std::string, JsonValue>;

class Json {
 public:
  // The text is viewed, not copied, so it must outlive the reader; the JsonObject handed out owns
  // its strings.
  explicit Json(std::string_view s) : s_(s) {}

  // The object that makes up all of `line`, or nothing when it is not valid JSON.
  static std::optional<JsonObject> object(std::string_view line) {
    Json j(line);
    JsonObject o;
    if (!j.read_object(&o)) return std::nullopt;
    // Whitespace may follow the closing brace, but anything else, as in "{} x", makes the line
    // invalid.
    j.space();
    if (j.i_ != j.s_.size()) return std::nullopt;
    return o;
  }

 private:
  bool more() const { return i_ < s_.size(); }
  // Gives 0 at the end, so callers can compare without a bounds check. The unsigned type keeps
  // bytes from 0x80 up positive for isdigit and the range tests.
  unsigned char peek() const { return more() ? static_cast<unsigned char>(s_[i_]) : 0; }
  bool eat(char c) {
    space();
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++i_;
    return true;
  }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  bool read_object(JsonObject* o) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    do {
      std::string key;
      JsonValue v;
      space();
      // After a comma a key is required, so {"a":1,} fails here on the brace.
      if (!read_string(&key) || !eat(':') || !read_value(&v)) return false;
      if (!o->emplace(key, v).second) return false;  // a key twice
    } while (eat(','));
    return eat('}');
  }

  bool read_value(JsonValue* v) {
    space();
    for (const char* word : {"null", "true", "false"}) {
      // Only the beginning is compared: "nullx" passes as null, and the left-over "x" then fails
      // in read_object, which wants a comma or brace.
      if (s_.substr(i_).starts_with(word)) {
        i_ += std::string_view(word).size();
        v->kind = word[0] == 'n' ? JsonValue::null : JsonValue::boolean;
        v->text = word;
        return true;
      }
    }
    if (peek() == '"') {
      v->kind = JsonValue::string;
      return read_string(&v->text);
    }
    // Whatever is left must be a number, so nested arrays and objects are refused for lack of a
    // digit.
    v->kind = JsonValue::number;
    return read_number(&v->text);
  }

  bool read_number(std::string* out) {
    const std::size_t start = i_;
    auto digits = [&] {
      const std::size_t from = i_;
      while (std::isdigit(peek())) ++i_;
      return i_ > from;
    };
    if (peek() == '-') ++i_;
    // A leading zero stands alone: "012" reads as 0, and the remaining "12" is refused by the
    // caller.
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return false;
    }
    *out = std::string(s_.substr(start, i_ - start));
    return true;
  }

  bool hex4(unsigned* u) {
    if (s_.size() - i_ < 4) return false;
    *u = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      *u = *u * 16 + static_cast<unsigned>(std::stoi(std::string(1, c), nullptr, 16));
    }
    return true;
  }

  // Writes the shortest UTF-8 form: U+20AC takes the three-byte branch and gives E2 82 AC.
  static void put_utf8(unsigned cp, std::string* out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | cp >> 6));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | cp >> 12));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | cp >> 18));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // One well-formed UTF-8 character, copied as it is.
  bool read_utf8(std::string* out) {
    const unsigned char c = peek();
    int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // Refuses stray continuation bytes, the leads C0 and C1, which could only start overlong
    // forms, leads beyond F4, and characters cut off by the end of the text.
    if (n == 0 || c < 0xC2 || c > 0xF4 || s_.size() - i_ < static_cast<std::size_t>(n)) {
      return false;
    }
    // Keeps the lead byte's payload bits: for n = 3 the mask is 0xFF >> 4, or 0x0F.
    unsigned cp = c & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s_[i_ + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms and encoded surrogates: E0 82 A9 decodes to 0xA9, below the 0x800
    // that three bytes require, and ED A0 80 gives 0xD800.
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out->append(s_.substr(i_, static_cast<std::size_t>(n)));
    i_ += static_cast<std::size_t>(n);
    return true;
  }

  // Appends to `out`, which should be empty, and expects the quote at the current position:
  // callers skip whitespace first.
  bool read_string(std::string* out) {
    if (peek() != '"') return false;
    ++i_;
    for (;;) {
      if (!more()) return false;
      const unsigned char c = peek();
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!read_utf8(out)) return false;
        continue;
      }
      ++i_;
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      const char e = more() ? s_[i_++] : '\0';
      // Pairs of escape letter and result. 'n' is found at 10 and yields the line feed at 11; a
      // raw line feed after the backslash is found at the odd 11 and refused.
      const std::string_view simple = "\"\"\\\\//b\bf\fn\nr\rt\t";
      if (const std::size_t at = simple.find(e); at != std::string_view::npos && at % 2 == 0) {
        out->push_back(simple[at + 1]);
        continue;
      }
      if (e != 'u') return false;
      unsigned cp = 0;
      if (!hex4(&cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        unsigned low = 0;
        if (!s_.substr(i_).starts_with("\\u")) return false;
        i_ += 2;
        if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      put_utf8(cp, out);
    }
  }

  std::string_view s_;
  // Index of the next unread byte; it does not pass s_.size(), so the subtractions from the size
  // cannot wrap.
  std::size_t i_ = 0;
};

}  // namespace upd::test
