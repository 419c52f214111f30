// minisign signature files: any bytes parse without a fault, and what parses is exactly what
// minisign would write for its fields (apart from the untrusted comment and the line ends, which
// carry nothing), so that no two spellings of one signature pass. Strict base64 alongside.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "trust/minisign.h"

namespace {

using upd::fuzz::check;

std::string encoded(const std::vector<std::uint8_t>& bytes) {
  return upd::trust::base64_encode(bytes.data(), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace upd::trust;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::uint8_t> raw;
  if (base64_decode(text, &raw)) check(encoded(raw) == text);

  Signature s;
  if (parse_signature(text, &s) != nullptr) return 0;
  check(size <= MAX_SIGNATURE_FILE);
  check(s.trusted_comment.find('\n') == std::string::npos);
  std::vector<std::uint8_t> line2 = {
      'E', s.algorithm == Algorithm::hashed ? std::uint8_t{'D'} : std::uint8_t{'d'}};
  line2.insert(line2.end(), s.key_id.begin(), s.key_id.end());
  line2.insert(line2.end(), s.signature.begin(), s.signature.end());
  const std::vector<std::uint8_t> line4(s.global_signature.begin(), s.global_signature.end());
  const std::string again = "untrusted comment: x\n" + encoded(line2) +
                            "\ntrusted comment: " + s.trusted_comment + "\n" + encoded(line4) +
                            "\n";
  Signature t;
  // A trusted comment that ends in "\r" loses it as a line end.
  if (!s.trusted_comment.empty() && s.trusted_comment.back() == '\r') return 0;
  check(parse_signature(again, &t) == nullptr);
  check(t.algorithm == s.algorithm && t.key_id == s.key_id && t.signature == s.signature &&
        t.trusted_comment == s.trusted_comment && t.global_signature == s.global_signature);
  // Every line given is in the form written: the same base64, the same comment.
  check(text.find(encoded(line2)) != std::string_view::npos);
  check(text.find(encoded(line4)) != std::string_view::npos);
  signed_file_name(s.trusted_comment);
  return 0;
}
