// Reports written out: a table for people and JSON Lines for programs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "flows/inspect.h"

namespace upd::info {

// The name for people: control characters become '?', so that a name keeps to its line.
std::string printable_name(std::string_view name);

// Why a file is unreadable, in the system's words ("No such file or directory").
std::string reason(const Report& r);

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t by_status[4] = {};  // indexed by Verdict
  std::uint64_t body_length = 0;    // of the files whose body is complete
  std::uint64_t trailing = 0;
  void add(const Report& r);
};

// The table of `reports`: a heading, one line per file with the name last, and with `totals` a
// totals line. Each column is as wide as what it holds; the numbers' columns come only when an
// extended file is listed, the key set's only when there are several `networks`.
std::string table(std::span<const Report> reports, std::span<const flows::Network> networks,
                  const Totals* totals);

// One JSON object on one line, the key set named from `networks`. Bytes of the name that are not
// well-formed UTF-8 are each written as U+FFFD; every other character is kept, escaped where JSON
// requires it.
std::string json_line(const Report& r, std::span<const flows::Network> networks);

// The name as a JSON string, quotes included, by the rule above.
std::string json_string(std::string_view s);

}  // namespace upd::info
