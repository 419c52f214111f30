// Both header layouts decoded from any bytes agree with a plain little-endian reading and encode
// back to the same bytes; the tag field agrees with the slow model for any tag and key.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>

#include "codec/header.h"
#include "fuzz/check.h"
#include "tests/support/model.h"

namespace {

using namespace upd;

// Reads header fields at fixed offsets and compares them with what the codec decodes, then encodes
// the decoded struct and compares the bytes, which also catches a byte that no field carries.
// LLVMFuzzerTestOneInput runs basic and extended only when the input is long enough for their
// layout, and tag on every input, taking tag text and key from the same bytes.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t le32(const std::uint8_t* p) {
  // The cast comes before the shift because le16's result promotes to int, where 0xFFFF << 16
  // would not fit. Bytes 01 02 03 04 give 0x04030201.
  return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}

using upd::fuzz::check;

void basic(const std::uint8_t* data) {
  const codec::UpdateHeader h = codec::decode_update_header(
      std::span<const std::uint8_t, codec::UPDATE_HEADER_SIZE>(data, codec::UPDATE_HEADER_SIZE));
  check(h.body_length == le32(data));
  check(h.checksum == le16(data + 4));
  const auto back = codec::encode_header(h);
  check(std::memcmp(back.data(), data, back.size()) == 0);
}

void extended(const std::uint8_t* data) {
  const codec::ExtendedHeader h =
      codec::decode_extended_header(std::span<const std::uint8_t, codec::EXTENDED_HEADER_SIZE>(
          data, codec::EXTENDED_HEADER_SIZE));
  check(std::memcmp(h.tag.data(), data, codec::TAG_SIZE) == 0);
  check(h.body_length == le32(data + 81));
  check(h.checksum == le16(data + 85));
  // The params are signed: bytes FF FF read as 65535 and must decode to -1.
  check(h.param1 == static_cast<std::int16_t>(le16(data + 87)));
  check(h.param2 == static_cast<std::int16_t>(le16(data + 89)));
  const auto back = codec::encode_header(h);
  check(std::memcmp(back.data(), data, back.size()) == 0);
}

void tag(FuzzedDataProvider& in) {
  const auto xtag = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 80));
  auto xkey1 = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 16));
  // An exhausted input yields no bytes, so this keeps the key at one byte or more.
  if (xkey1.empty()) xkey1.push_back(0x5A);
  const auto got = codec::make_tag(xtag, xkey1);
  const std::string want = model::extended_tag(model::str(xtag), model::str(xkey1));
  check(std::memcmp(got.data(), want.data(), got.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= codec::UPDATE_HEADER_SIZE) basic(data);
  if (size >= codec::EXTENDED_HEADER_SIZE) extended(data);
  FuzzedDataProvider in(data, size);
  tag(in);
  return 0;
}
