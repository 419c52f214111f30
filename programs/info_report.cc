// Table and JSON Lines formatting of inspection reports.
#include "programs/info_report.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace upd::info {
namespace {

template <typename T>
std::string decimal(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "-";
}

std::string hex16(const std::optional<std::uint16_t>& v) {
  if (!v) return "-";
  char s[8];
  std::snprintf(s, sizeof s, "%04x", static_cast<unsigned>(*v));
  return s;
}

template <typename T>
std::string json_number(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "null";
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when there is none.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c < 0x80) return 1;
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
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string printable_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::string reason(const Report& r) { return r.error.reason(); }

void Totals::add(const Report& r) {
  ++files;
  ++by_status[static_cast<int>(r.status)];
  // What an incomplete header or body claims is no byte that is there.
  if (r.computed && r.body_length) body_length += *r.body_length;
  if (r.trailing) trailing += *r.trailing;
}

namespace {

// "1ee4" when the checksums agree, "31b7/c51d" when they differ, "31b7/-" before the body is
// complete.
std::string checksums(const Report& r) {
  if (!r.checksum) return "-";
  if (r.computed == r.checksum) return hex16(r.checksum);
  return hex16(r.checksum) + "/" + hex16(r.computed);
}

struct Column {
  const char* heading;
  bool right;  // numbers are aligned on the right
  std::vector<std::string> cells;
  std::size_t width = 0;
};

}  // namespace

std::string table(std::span<const Report> reports, std::span<const flows::Network> networks,
                  const Totals* totals) {
  const bool numbers = std::any_of(reports.begin(), reports.end(),
                                   [](const Report& r) { return r.form == Form::extended; });
  const bool keys = networks.size() > 1;
  std::vector<Column> columns = {{"form", false},
                                 {"status", false},
                                 {"length", true},
                                 {"checksum", false},
                                 {"trailing", true}};
  if (numbers) columns.insert(columns.end(), {{"param1", true}, {"param2", true}});
  if (keys) columns.push_back({"keys", false});
  std::vector<std::string> names;
  for (const Report& r : reports) {
    std::vector<std::string> row = {form_name(r.form), verdict_name(r.status),
                                    decimal(r.body_length), checksums(r), decimal(r.trailing)};
    if (numbers) row.insert(row.end(), {decimal(r.param1), decimal(r.param2)});
    if (keys) row.push_back(r.keys < 0 ? "-" : printable_name(networks[r.keys].name));
    for (std::size_t c = 0; c < row.size(); ++c) columns[c].cells.push_back(std::move(row[c]));
    names.push_back(printable_name(r.file));
  }
  if (totals != nullptr) {
    std::string counts = std::to_string(totals->files) + " files:";
    const char* sep = " ";
    for (Verdict v : {Verdict::ok, Verdict::damaged, Verdict::incomplete, Verdict::unreadable}) {
      if (const std::uint64_t n = totals->by_status[static_cast<int>(v)]; n != 0) {
        counts += sep + std::to_string(n) + " " + verdict_name(v);
        sep = ", ";
      }
    }
    for (Column& c : columns) c.cells.emplace_back();
    columns[0].cells.back() = "total";
    columns[2].cells.back() = std::to_string(totals->body_length);
    columns[4].cells.back() = std::to_string(totals->trailing);
    names.push_back(counts);
  }
  for (Column& c : columns) {
    c.width = std::string_view(c.heading).size();
    for (const std::string& cell : c.cells) c.width = std::max(c.width, cell.size());
  }
  // One space between columns and two before the name, which may hold spaces of its own.
  auto line = [&](auto cell, const std::string& name) {
    std::string out;
    for (const Column& c : columns) {
      const std::string text = cell(c);
      const std::string pad(c.width - text.size(), ' ');
      if (!out.empty()) out += ' ';
      out += c.right ? pad + text : text + pad;
    }
    return out + "  " + name + "\n";
  };
  std::string out = line([](const Column& c) { return std::string(c.heading); }, "file");
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += line([&](const Column& c) { return c.cells[i]; }, names[i]);
  }
  return out;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    const std::size_t n = utf8_sequence(s);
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

std::string json_line(const Report& r, std::span<const flows::Network> networks) {
  std::string out = "{\"file\":" + json_string(r.file);
  out += ",\"form\":";
  out += r.form == Form::unknown ? "null" : json_string(form_name(r.form));
  out += ",\"status\":" + json_string(verdict_name(r.status));
  out += ",\"body_length\":" + json_number(r.body_length);
  out += ",\"checksum\":" + json_number(r.checksum);
  out += ",\"computed\":" + json_number(r.computed);
  out += ",\"trailing\":" + json_number(r.trailing);
  if (r.form == Form::extended) {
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
  out += r.status == Verdict::unreadable ? json_string(reason(r)) : "null";
  return out + "}\n";
}

}  // namespace upd::info
