// minisign public key files: any bytes parse without a fault, a key parses only from one file of
// one key, and what parses is what minisign writes for it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "trust/minisign.h"

namespace {

using upd::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace upd::trust;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  PublicKey k;
  const char* problem = parse_public_key(text, &k);
  if (problem != nullptr) {
    check(*problem != '\0');
    return 0;
  }
  check(size <= MAX_KEY_FILE);
  std::vector<std::uint8_t> raw = {'E', 'd'};
  raw.insert(raw.end(), k.id.begin(), k.id.end());
  raw.insert(raw.end(), k.key.begin(), k.key.end());
  const std::string line = base64_encode(raw.data(), raw.size());
  check(text.find(line) != std::string_view::npos);
  check(key_id_hex(k.id).size() == 16);
  // The same key twice is two keys.
  const std::string twice = std::string(text) + "\n" + std::string(text);
  PublicKey again;
  if (twice.size() <= MAX_KEY_FILE) check(parse_public_key(twice, &again) != nullptr);
  return 0;
}
