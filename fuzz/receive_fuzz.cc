// The receiver's whole path from the bytes of a received file to its outcome, run on a scratch
// file: whatever the bytes, the files end as the outcome table says for them, judged by the slow
// model of the format.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "flows/formats.h"
#include "flows/receive.h"
#include "fuzz/scratch.h"
#include "generated/build_keys.h"
#include "tests/model.h"

namespace {

using namespace upd;

using fuzz::check;
using fuzz::NAME;
using fuzz::put;
using fuzz::TEMP;

std::uint32_t le(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::optional<std::string> get(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string s;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

// The model's word on whether `bytes` is an intact file of the extended form.
bool intact_extended(const std::string& bytes) {
  const std::string tag = model::extended_tag(model::str(keys::XTAG), model::str(keys::XKEY_1));
  const std::size_t mark = keys::XTAG.size() + 1;
  if (bytes.size() < 91 || bytes.compare(0, mark, tag, 0, mark) != 0) return false;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::uint64_t length = le(data + 81, 4);
  if (length > bytes.size() - 91) return false;
  const std::string plain =
      model::scramble(bytes.substr(91, length), model::str(keys::XKEY_1), model::str(keys::XKEY_2));
  return model::crc(plain) == le(data + 85, 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_scratch_dir("receive");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  unlink(TEMP);
  put(NAME, data, size);
  const flows::Received r = flows::receive(NAME, flows::builtin_formats());
  const std::optional<std::string> file = get(NAME);
  const std::optional<std::string> temp = get(TEMP);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (intact_extended(bytes)) {  // kept: a good file of the other form
    check(r == flows::Received::kept && file && *file == bytes && !temp);
    return 0;
  }
  check(r != flows::Received::kept && r != flows::Received::discard_failed);

  const std::uint64_t length = size < 6 ? 0 : le(data, 4);
  if (size < 6 || length > size - 6) {  // header or body incomplete
    check(r == flows::Received::discarded && !file && temp && temp->empty());
    return 0;
  }
  const std::uint16_t checksum = static_cast<std::uint16_t>(le(data + 4, 2));
  const std::string plain =
      model::scramble(bytes.substr(6, length), model::str(keys::KEY_A), model::str(keys::KEY_B));
  if (model::crc(plain) == checksum) {  // installed, trailing bytes ignored
    check(r == flows::Received::installed && file && *file == plain && !temp);
  } else {  // mismatch: deleted, the unverified content left in temp.xxx
    check(r == flows::Received::discarded && !file && temp && *temp == plain);
  }
  return 0;
}
