// libupd's streaming restorer fed random pieces into random output room gives what the one-shot
// upd_restore and upd_verify give for the whole file: the same verdict, fields and bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/check.h"
#include "upd/upd.h"

namespace {

using upd::fuzz::check;

upd_info new_info() {
  upd_info i{};
  i.size = sizeof i;
  return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The built-in keys, or a set whose mark is easy to hit: every key byte the same.
  upd_keys own = *upd_builtin_keys();
  const bool builtin = in.ConsumeBool();
  if (!builtin) {
    const std::uint8_t b = in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
    std::memset(own.key_a, b, 35);  // every key and the tag, all contiguous
  }
  const upd_keys* keys = builtin ? nullptr : &own;
  const int form = in.ConsumeIntegralInRange<int>(UPD_FORM_UNKNOWN, UPD_FORM_EXTENDED);
  std::vector<std::size_t> pieces(in.ConsumeIntegralInRange<std::size_t>(1, 8));
  for (auto& p : pieces) p = in.ConsumeIntegralInRange<std::size_t>(1, 300);
  const std::size_t room_less = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  const std::vector<std::uint8_t> file = in.ConsumeRemainingBytes<std::uint8_t>();

  upd_info want_info = new_info();
  std::vector<std::uint8_t> want(file.size());
  std::size_t want_size = 0;
  const int want_status = upd_restore(keys, form, file.data(), file.size(), want.data(),
                                      want.size(), &want_size, &want_info);
  check(upd_verify(keys, form, file.data(), file.size(), nullptr) == want_status);

  upd_restorer* r = nullptr;
  check(upd_restorer_create(keys, form, 0, &r) == UPD_OK);
  std::vector<std::uint8_t> got;
  int status = UPD_OK;
  std::size_t at = 0;
  for (std::size_t i = 0; at < file.size() && status == UPD_OK; ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], file.size() - at);
    // Room for the piece and the two bytes that may be held back, or a little less.
    std::vector<std::uint8_t> out(n + 2 - std::min(room_less, n + 1));
    std::size_t used = 0, written = 0;
    status = upd_restorer_update(r, file.data() + at, n, &used, out.data(), out.size(), &written);
    check(written <= out.size() && used <= n);
    check(status != UPD_OK || used + written > 0 || out.empty());
    if (room_less == 0 && status == UPD_OK) check(used == n);
    got.insert(got.end(), out.begin(), out.begin() + written);
    at += used;
    if (status == UPD_OK && used == 0 && written == 0) break;  // no room at all: stop
  }
  upd_info info = new_info();
  if (status == UPD_OK && at == file.size()) {
    // The input has ended: a byte held back as a possible mark comes out now.
    std::uint8_t last[2];
    std::size_t n = 0;
    status = upd_restorer_end(r, last, sizeof last, &n);
    got.insert(got.end(), last, last + n);
    if (status == UPD_OK) status = upd_restorer_finish(r, &info);
  } else if (status == UPD_OK) {
    status = -1;  // stopped for want of room
  }
  upd_restorer_free(r);

  if (status == -1) return 0;
  check(status == want_status);
  if (status == UPD_OK || status == UPD_ERROR_CHECKSUM) {
    check(got.size() == want_size);
    check(std::equal(got.begin(), got.end(), want.begin()));
    check(info.body_length == want_info.body_length && info.checksum == want_info.checksum);
    check(info.form == want_info.form && info.param1 == want_info.param1);
  } else if (status == UPD_ERROR_TRUNCATED && want_info.header_size != 0) {
    check(got.size() <= want_info.body_length);
  }
  return 0;
}
