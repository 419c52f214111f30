// The receiver's whole path from the bytes of a received file to its outcome, run on a scratch
// file: whatever the bytes, the files end as the outcome table says for them, judged by the slow
// model of the format.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "flows/receive.h"
#include "fuzz/scratch.h"
#include "tests/support/keys.h"
#include "tests/support/model.h"

namespace {

using namespace upd;

using fuzz::check;
using fuzz::NAME;
using fuzz::put;
using fuzz::TEMP;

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
  const std::string tag = model::extended_tag(test::XTAG, test::XKEY_1);
  const std::size_t mark = test::XTAG.size() + 1;
  if (bytes.size() < 91 || bytes.compare(0, mark, tag, 0, mark) != 0) return false;
  const std::uint64_t length = model::le_value(bytes, 81, 4);
  if (length > bytes.size() - 91) return false;
  const std::string plain = model::scramble(bytes.substr(91, length), test::XKEY_1, test::XKEY_2);
  return model::crc(plain) == model::le_value(bytes, 85, 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_scratch_dir("receive");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  unlink(TEMP);
  put(NAME, data, size);
  const flows::Received r = flows::receive(NAME);
  const std::optional<std::string> file = get(NAME);
  const std::optional<std::string> temp = get(TEMP);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (intact_extended(bytes)) {  // kept: a good file of the other form
    check(r == flows::Received::kept && file && *file == bytes && !temp);
    return 0;
  }
  check(r != flows::Received::kept && r != flows::Received::discard_failed);

  const std::uint64_t length = size < 6 ? 0 : model::le_value(bytes, 0, 4);
  if (size < 6 || length > size - 6) {  // header or body incomplete
    check(r == flows::Received::discarded && !file && temp && temp->empty());
    return 0;
  }
  const std::uint16_t checksum = static_cast<std::uint16_t>(model::le_value(bytes, 4, 2));
  const std::string plain = model::scramble(bytes.substr(6, length), test::KEY_A, test::KEY_B);
  if (model::crc(plain) == checksum) {  // installed, trailing bytes ignored
    check(r == flows::Received::installed && file && *file == plain && !temp);
  } else {  // mismatch: deleted, the unverified content left in temp.xxx
    check(r == flows::Received::discarded && !file && temp && *temp == plain);
  }
  return 0;
}
