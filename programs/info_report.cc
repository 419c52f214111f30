// Table and JSON Lines formatting of inspection reports.
#include "programs/info_report.h"

#include <algorithm>
#include <cstdio>

#include "programs/cli.h"

namespace upd::info {
namespace {

// Formats inspection reports as an aligned table or as JSON Lines, returning strings and printing
// nothing. For the table, table_layout fixes the widths first, and the heading, rows and totals
// then go through line() with that same Layout so that their columns agree. Totals::add collects
// what table_totals prints. json_line needs no layout, as each report makes a line of its own. A
// value that is absent shows as "-" in the table and null in JSON.
template <typename T>
std::string decimal(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "-";
}

// Zero-padded to four digits, so 0x1e gives "001e" and a differing pair always fills the 9
// characters of its column.
std::string hex16(const std::optional<std::uint16_t>& v) {
  if (!v) return "-";
  char s[8];
  std::snprintf(s, sizeof s, "%04x", static_cast<unsigned>(*v));
  return s;
}

// Checksums go through here as well and so are decimal in JSON: 7908 where the table shows 1ee4.
template <typename T>
std::string json_number(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "null";
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when there is none.
std::size_t utf8_sequence(std::string_view s) {
  // Reads without a bounds check: `s` must not be empty, and later bytes are read only after the
  // size test below.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, so they fall through to 0, as does a stray
  // continuation byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  // The size is tested first, which keeps b(1) inside a sequence that is cut short. Only the
  // second byte has a narrowed range; the rest take any continuation byte.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string reason(const flows::Report& r) { return r.error.reason(); }

namespace {

// The signature column, when asked for: "valid", "missing", or why it is invalid.
std::string signature_cell(const char* text) {
  char cell[32];
  // A text of up to 13 characters gives a cell of 15. A longer reason widens it, and snprintf
  // stops at 31 to stay within the buffer.
  std::snprintf(cell, sizeof cell, "%-13s  ", text);
  return cell;
}

// "1ee4" when the checksums agree, "31b7/c51d" when they differ, "31b7/-" before the body is
// complete.
std::string checksums(const flows::Report& r) {
  if (!r.checksum) return "-";
  // The checksum is present here, so equality means both are; a missing computed value goes on to
  // the pair and shows as "-".
  if (r.computed == r.checksum) return hex16(r.checksum);
  return hex16(r.checksum) + "/" + hex16(r.computed);
}

// One space between columns and two before the name, which may hold spaces of its own.
std::string line(const Layout& layout, const std::string& form, const std::string& status,
                 const std::string& length, const std::string& checksum,
                 const std::string& trailing, const std::string& param1, const std::string& param2,
                 const std::string& keys, const std::string& name) {
  // Pads but never cuts: a text wider than its column pushes the rest of the row to the right.
  const auto left = [](const std::string& text, std::size_t width) {
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
  };
  const auto right = [](const std::string& text, std::size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
  };
  std::string out = left(form, 8) + ' ' + left(status, 10) + ' ' + right(length, layout.length) +
                    ' ' + left(checksum, 9) + ' ' + right(trailing, layout.trailing);
  if (layout.numbers) out += ' ' + right(param1, 6) + ' ' + right(param2, 6);
  if (layout.keys != 0) out += ' ' + left(keys, layout.keys);
  return out + "  " + name + "\n";
}

}  // namespace

Layout table_layout(std::span<const flows::Glance> glances,
                    std::span<const flows::Network> networks, bool signatures) {
  Layout layout;
  layout.signatures = signatures;
  for (const flows::Glance& g : glances) {
    layout.numbers = layout.numbers || g.extended;
    if (g.body_length) {
      layout.length = std::max(layout.length, std::to_string(*g.body_length).size());
    }
    if (g.trailing) layout.trailing = std::max(layout.trailing, std::to_string(*g.trailing).size());
  }
  // With a single key set there is nothing to tell apart, and a width of 0 makes line() drop the
  // column. The 4 is the width of the heading "keys"; names are measured as printable() shows
  // them, as table_row prints them.
  if (networks.size() > 1) {
    layout.keys = 4;
    for (const flows::Network& n : networks) {
      layout.keys = std::max(layout.keys, cli::printable(n.name).size());
    }
  }
  return layout;
}

std::string table_heading(const Layout& layout) {
  return line(layout, "form", "status", "length", "checksum", "trailing", "param1", "param2",
              "keys", (layout.signatures ? signature_cell("signature") : "") + "file");
}

// `networks` must be the list that r.keys indexes; a negative index means that no set is named.
std::string table_row(const flows::Report& r, const Layout& layout,
                      std::span<const flows::Network> networks) {
  // The cell follows the report, not layout.signatures, so the two must agree for names to stand
  // under the "file" heading.
  std::string signature;
  if (r.signature == flows::Signed::invalid) {
    signature = signature_cell(r.signature_reason.c_str());
  } else if (r.signature != flows::Signed::not_asked) {
    signature = signature_cell(flows::signed_name(r.signature));
  }
  return line(layout, flows::form_name(r.form), flows::verdict_name(r.verdict),
              decimal(r.body_length), checksums(r), decimal(r.trailing), decimal(r.param1),
              decimal(r.param2), r.keys < 0 ? "-" : cli::printable(networks[r.keys].name),
              signature + cli::printable(r.file));
}

void Totals::add(const flows::Report& r) {
  ++files;
  // The verdict's enum value is the index into by_verdict. Each report lands there or in
  // `unreadable`, so together they add up to `files`.
  ++(r.verdict ? by_verdict[static_cast<int>(*r.verdict)] : unreadable);
  // What an incomplete header or body claims is no byte that is there.
  if (r.computed && r.body_length) body_length += *r.body_length;
  if (r.trailing) trailing += *r.trailing;
  // Counts not_asked too, which table_totals compares with `files`.
  ++by_signature[static_cast<int>(r.signature)];
}

std::string table_totals(const Totals& t, const Layout& layout) {
  std::string counts = std::to_string(t.files) + " files:";
  const char* sep = " ";
  // Zero counts are skipped along with their separator: 2, 0 and 1 for names A, B and C read "3
  // files: 2 A, 1 C".
  const auto count = [&](std::uint64_t n, const char* name) {
    if (n == 0) return;
    counts += sep + std::to_string(n) + " " + name;
    sep = ", ";
  };
  for (codec::Verdict v :
       {codec::Verdict::ok, codec::Verdict::damaged, codec::Verdict::incomplete}) {
    count(t.by_verdict[static_cast<int>(v)], flows::verdict_name(v));
  }
  count(t.unreadable, flows::verdict_name(std::nullopt));
  // Equal counts mean no report was asked about signatures. Otherwise the label travels in `sep`,
  // so it appears only if a count follows it.
  if (t.by_signature[static_cast<int>(flows::Signed::not_asked)] != t.files) {
    sep = "; signatures: ";
    for (flows::Signed s : {flows::Signed::valid, flows::Signed::missing, flows::Signed::invalid}) {
      if (const std::uint64_t n = t.by_signature[static_cast<int>(s)]; n != 0) {
        counts += sep + std::to_string(n) + " " + flows::signed_name(s);
        sep = ", ";
      }
    }
  }
  return line(layout, "total", "", std::to_string(t.body_length), "", std::to_string(t.trailing),
              "", "", "", counts);
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    const std::size_t n = utf8_sequence(s);
    // One byte is replaced at a time: E2 82 at the end of a name gives two U+FFFD. Past this test
    // n is at least 1, so the loop always moves on.
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      s.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char e[8];
      std::snprintf(e, sizeof e, "\\u%04x", static_cast<unsigned>(c));
      out += e;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out + "\"";
}

std::string json_line(const flows::Report& r, std::span<const flows::Network> networks) {
  std::string out = "{\"file\":" + json_string(r.file);
  out += ",\"form\":";
  out += r.form ? json_string(flows::form_name(r.form)) : "null";
  out += ",\"status\":" + json_string(flows::verdict_name(r.verdict));
  out += ",\"body_length\":" + json_number(r.body_length);
  out += ",\"checksum\":" + json_number(r.checksum);
  out += ",\"computed\":" + json_number(r.computed);
  out += ",\"trailing\":" + json_number(r.trailing);
  // An empty form compares unequal, so these two members appear for the extended form only.
  if (r.form == codec::Form::extended) {
    out += ",\"param1\":" + json_number(r.param1);
    out += ",\"param2\":" + json_number(r.param2);
  }
  if (r.keys >= 0) {
    out += ",\"keys\":" + json_string(networks[r.keys].name);
    out += ",\"fingerprint\":" + json_string(networks[r.keys].fingerprint);
  } else {
    out += ",\"keys\":null,\"fingerprint\":null";
  }
  out += ",\"error\":";
  out += r.verdict ? "null" : json_string(reason(r));
  if (r.signature != flows::Signed::not_asked) {
    // Unknown is written as null with the member present, which keeps it apart from not asked,
    // where both members are left out.
    const bool known = r.signature != flows::Signed::unknown;
    out += ",\"signature\":" + (known ? json_string(flows::signed_name(r.signature)) : "null");
    out += ",\"signature_reason\":" +
           (r.signature == flows::Signed::invalid ? json_string(r.signature_reason) : "null");
  }
  // Line breaks inside strings are escaped by json_string, so this is the only raw one and a
  // reader can split on it.
  return out + "}\n";
}

}  // namespace upd::info
