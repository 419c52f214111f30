// Reports written out: a table for people and JSON Lines for programs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "flows/inspect.h"

namespace upd::info {

// Why a file is unreadable, in the system's words ("No such file or directory").
std::string reason(const flows::Report& r);

// The table: a heading, one line per file with the name last, and a totals line, each line
// written as soon as its file is inspected. Its columns are laid out beforehand from a glance at
// each file: the numbers' columns only when one may be of the extended form, the key set's only
// when there are several, a "signature" column before the name with --trust; the lengths' as
// wide as the headers claim. A row that holds more than was foreseen pushes the rest along.
struct Layout {
  bool numbers = false;
  bool signatures = false;
  std::size_t length = 6;    // the width of the length column
  std::size_t trailing = 8;  // and of the trailing one
  std::size_t keys = 0;      // 0: no key set column
};
Layout table_layout(std::span<const flows::Glance> glances,
                    std::span<const flows::Network> networks, bool signatures);
std::string table_heading(const Layout& layout);
std::string table_row(const flows::Report& r, const Layout& layout,
                      std::span<const flows::Network> networks);

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t by_verdict[3] = {};  // indexed by codec::Verdict
  std::uint64_t unreadable = 0;
  std::uint64_t body_length = 0;  // of the files whose body is complete
  std::uint64_t trailing = 0;
  std::uint64_t by_signature[5] = {};  // indexed by flows::Signed
  void add(const flows::Report& r);
  // Files whose signature was asked for and is not valid.
  std::uint64_t not_validly_signed() const {
    return files - by_signature[static_cast<int>(flows::Signed::not_asked)] -
           by_signature[static_cast<int>(flows::Signed::valid)];
  }
};
std::string table_totals(const Totals& t, const Layout& layout);

// One JSON object on one line, the key set named from `networks`. Bytes of the name that are not
// well-formed UTF-8 are each written as U+FFFD; every other character is kept, escaped where JSON
// requires it.
std::string json_line(const flows::Report& r, std::span<const flows::Network> networks);

// The name as a JSON string, quotes included, by the rule above.
std::string json_string(std::string_view s);

}  // namespace upd::info
