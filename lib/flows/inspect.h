// What a wrapped file holds and whether it is intact, found without changing anything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "codec/form.h"
#include "codec/stream.h"
#include "flows/formats.h"
#include "platform/status.h"
#include "trust/check.h"

namespace upd::flows {

// What the signature beside a file says; `unknown` when the file itself could not be read.
enum class Signed { not_asked, unknown, valid, missing, invalid };

// Every field that could not be learnt is empty.
struct Report {
  std::string file;  // the name as given
  std::optional<codec::Form> form;
  std::optional<codec::Verdict> verdict;  // empty when the file is unreadable: `error` says why
  std::optional<std::uint32_t> body_length;
  std::optional<std::uint16_t> checksum;  // as stored in the header
  std::optional<std::uint16_t> computed;  // of the restored body, when it is complete
  std::optional<std::uint64_t> trailing;  // bytes behind the body
  std::optional<std::int16_t> param1;     // extended form only
  std::optional<std::int16_t> param2;
  platform::Status error;  // why it is unreadable
  Signed signature = Signed::not_asked;
  std::string signature_reason;  // when invalid: "unknown key", "bad signature", ...
  std::string signature_detail;  // why, for people
  int keys = -1;  // the key set under which it is intact, as an index of those given; -1: none
};

// Takes the restored content piece by piece, in order; a failure ends the inspection.
using Sink = std::function<platform::Status(std::span<const std::uint8_t>)>;

// Inspects `file` ("-": standard input, read to its end) in one pass in bounded memory, under
// each of the key sets `networks` (at least one) at once. A regular file whose header claims more
// than it holds is incomplete before its body is read; anything else that is not a regular file
// is unreadable without being read. The report is that of the first set under which the file is
// intact, else that of the first set. With `restore` (and one key set only), the restored body
// goes to it as it is read, before it is verified; when `restore` fails, its status is returned in
// `*output` and the report is not finished. With `keys`, the signature beside the file
// (FILE.minisig) is checked as the receiver checks it, the file's bytes hashed in the same pass,
// read to its end.
Report inspect(const std::string& file, std::span<const Network> networks,
               const Sink* restore = nullptr, platform::Status* output = nullptr,
               const trust::Keys* keys = nullptr);

// What the first bytes of `file` tell before it is inspected: whether it may be of the extended
// form, the length its header claims and what lies behind that body. Standard input, which is
// read once, may be of either form; nothing is known of a file that cannot be read.
struct Glance {
  bool extended = false;
  std::optional<std::uint64_t> body_length;
  std::optional<std::uint64_t> trailing;
};
Glance glance(const std::string& file, std::span<const Network> networks);

const char* form_name(std::optional<codec::Form> form);  // "basic", "extended"; "-" when unknown
// "ok", "damaged", "incomplete"; "unreadable" when empty
const char* verdict_name(std::optional<codec::Verdict> verdict);
const char* signed_name(Signed s);  // "valid", "missing", "invalid"; "-" otherwise

}  // namespace upd::flows
