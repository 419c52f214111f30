// updinfo's path from the bytes of a file to its report, run on a scratch file: whatever the
// bytes, the report is what the slow model of the format says, the checksum found without
// unscrambling is the restored content's, the JSON line parses, and for the basic form the
// verdict is the receiver's: what it installs is ok, and nothing else is.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "flows/formats.h"
#include "flows/inspect.h"
#include "flows/receive.h"
#include "fuzz/scratch.h"
#include "programs/info_report.h"
#include "tests/support/json.h"
#include "tests/support/keys.h"
#include "tests/support/model.h"

namespace {

using namespace upd;

using fuzz::check;
using fuzz::NAME;
using fuzz::put;
using fuzz::TEMP;

// The report the format's definition gives for `bytes`.
flows::Report model_report(const std::string& bytes, std::string* plain) {
  flows::Report r;
  r.file = NAME;
  const std::string mark =
      model::extended_tag(test::XTAG, test::XKEY_1).substr(0, test::XTAG.size() + 1);
  const bool extended = bytes.compare(0, mark.size(), mark) == 0;
  r.form = extended ? codec::Form::extended : codec::Form::basic;
  r.verdict = codec::Verdict::incomplete;
  const std::size_t header = extended ? 91 : 6;
  if (bytes.size() < header) return r;
  const std::size_t fields = extended ? 81 : 0;  // body_length, then checksum
  r.body_length = static_cast<std::uint32_t>(model::le_value(bytes, fields, 4));
  r.checksum = static_cast<std::uint16_t>(model::le_value(bytes, fields + 4, 2));
  if (extended) {
    r.param1 = static_cast<std::int16_t>(model::le_value(bytes, 87, 2));
    r.param2 = static_cast<std::int16_t>(model::le_value(bytes, 89, 2));
  }
  if (*r.body_length > bytes.size() - header) return r;
  const std::string body = bytes.substr(header, *r.body_length);
  *plain = extended ? model::scramble(body, test::XKEY_1, test::XKEY_2)
                    : model::scramble(body, test::KEY_A, test::KEY_B);
  r.computed = model::crc(*plain);
  r.verdict = *r.computed == *r.checksum ? codec::Verdict::ok : codec::Verdict::damaged;
  r.trailing = bytes.size() - header - *r.body_length;
  return r;
}

void check_same(const flows::Report& a, const flows::Report& b) {
  check(a.file == b.file && a.form == b.form && a.verdict == b.verdict);
  check(a.body_length == b.body_length && a.checksum == b.checksum && a.computed == b.computed);
  check(a.trailing == b.trailing && a.param1 == b.param1 && a.param2 == b.param2);
}

// The JSON line parses and says what the report says; any name, in any bytes, is a JSON string.
void check_json(const flows::Report& r, const std::string& bytes,
                std::span<const flows::Network> networks) {
  const std::string line = info::json_line(r, networks);
  check(line.back() == '\n');
  const std::optional<test::JsonObject> o = test::Json::object(line.substr(0, line.size() - 1));
  check(o && o->at("status").text == flows::verdict_name(r.verdict));
  check(o->size() == (r.form == codec::Form::extended ? 12u : 10u));
  if (r.computed) check(o->at("computed").text == std::to_string(*r.computed));
  flows::Report named = r;
  named.file = bytes.substr(0, 64);
  check(test::Json::object(info::json_line(named, networks)).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_scratch_dir("info");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  put(NAME, data, size);
  std::string plain;
  const flows::Report expected = model_report(bytes, &plain);

  const std::vector<flows::Network> networks{flows::builtin_network()};
  const flows::Report seen = flows::inspect(NAME, networks);
  check_same(seen, expected);
  check_json(seen, bytes, networks);

  // Restoring takes the plain way; its report and content must agree.
  std::string restored;
  const flows::Sink sink = [&](std::span<const std::uint8_t> piece) {
    restored.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return platform::ok_status();
  };
  platform::Status output;
  check_same(flows::inspect(NAME, networks, &sink, &output), expected);
  check(output.ok() && restored == plain);

  if (seen.form == codec::Form::basic) {
    unlink(TEMP);
    const flows::Received r = flows::receive(NAME);
    check(r == (seen.verdict == codec::Verdict::ok ? flows::Received::installed
                                                   : flows::Received::discarded));
  }
  return 0;
}
