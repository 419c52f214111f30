// The checksum and the body scrambler fed in chunks of any sizes, with any keys, give what the
// slow model gives for the whole content.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "codec/crc.h"
#include "codec/scramble.h"
#include "fuzz/check.h"
#include "tests/support/model.h"

namespace {

using namespace upd;

using upd::fuzz::check;

// Cuts one input into two keys, up to eight chunk lengths and a body, runs crc_update and
// scramble_body over the body chunk by chunk, and compares the results with whole-content runs of
// the model and the table kernel. key() asks for 1 to 16 bytes but gets fewer when the input runs
// out, so it falls back to one fixed byte: an empty key would give a pattern of period 0, and
// scramble_body divides by the period.
std::vector<std::uint8_t> key(FuzzedDataProvider& in) {
  auto k = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 16));
  if (k.empty()) k.push_back(0xA5);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::vector<std::uint8_t> key1 = key(in);
  const std::vector<std::uint8_t> key2 = key(in);
  std::vector<std::size_t> cuts(in.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (auto& c : cuts) c = in.ConsumeIntegral<std::uint16_t>();
  std::vector<std::uint8_t> body = in.ConsumeRemainingBytes<std::uint8_t>();
  const std::string plain(body.begin(), body.end());

  const codec::KeyStream keys = codec::make_key_stream(key1, key2);
  std::uint16_t crc = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    // A cut past the end is clamped and the extra last round takes the rest: 10 bytes with cuts 4
    // and 9 give chunks of 4, 6 and 0, so empty chunks are tried too.
    const std::size_t len =
        i < cuts.size() ? std::min(cuts[i], body.size() - at) : body.size() - at;
    const std::span<std::uint8_t> chunk(body.data() + at, len);
    crc = codec::crc_update(crc, chunk);
    codec::scramble_body(keys, at, chunk);
    at += len;
  }
  check(crc == model::crc(plain));
  check(crc == codec::crc_update_table(
                   0, std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())));
  const std::string want = model::scramble(plain, model::str(key1), model::str(key2));
  check(std::equal(body.begin(), body.end(), want.begin(), want.end(),
                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
  return 0;
}
