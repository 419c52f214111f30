// Reports written out: a table for people and JSON Lines for programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "flows/inspect.h"

namespace upd::info {

// The name for people: control characters become '?', so that a name keeps to its line.
std::string printable_name(std::string_view name);

// Why a file is unreadable, in the system's words ("No such file or directory").
std::string reason(const Report& r);

// What is wrong with a file's signature, for stderr: "signature missing", "signature invalid:
// DETAIL"; empty when it is valid or was not asked for.
std::string signature_note(const Report& r);

// The table: a heading, one line per file with the name last, and a totals line.
// With `signatures` (--trust), a "signature" column before the name.
std::string table_heading(bool signatures = false);
std::string table_row(const Report& r);

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t by_status[4] = {};  // indexed by Verdict
  std::uint64_t body_length = 0;    // of the files whose length is known
  std::uint64_t trailing = 0;
  std::uint64_t by_signature[5] = {};  // indexed by Signed
  void add(const Report& r);
  // Files whose signature was asked for and is not valid.
  std::uint64_t not_validly_signed() const;
};
std::string table_totals(const Totals& t);

// One JSON object on one line. Bytes of the name that are not well-formed UTF-8 are each written
// as U+FFFD; every other character is kept, escaped where JSON requires it.
std::string json_line(const Report& r);

// The name as a JSON string, quotes included, by the rule above.
std::string json_string(std::string_view s);

}  // namespace upd::info
