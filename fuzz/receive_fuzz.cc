// The receiver's whole path from the bytes of a received file to its outcome, run on a scratch
// file: whatever the bytes, the files end as the outcome table says for them, judged by the slow
// model of the format.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz/scratch.h"
#include "tests/model.h"
#include "upd/build_keys.h"
#include "updrecv/receive.h"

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_scratch_dir("receive");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  unlink(TEMP);
  put(NAME, data, size);
  const recv::Received r = recv::receive(NAME);
  const std::optional<std::string> file = get(NAME);
  const std::optional<std::string> temp = get(TEMP);
  check(r.status == 0);

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::uint64_t length = size < 6 ? 0 : le(data, 4);
  if (size < 6 || length > size - 6) {  // header or body incomplete
    check(!r.installed && !file && temp && temp->empty());
    return 0;
  }
  const std::uint16_t checksum = static_cast<std::uint16_t>(le(data + 4, 2));
  const std::string plain =
      model::scramble(bytes.substr(6, length), model::str(keys::KEY_A), model::str(keys::KEY_B));
  if (model::crc(plain) == checksum) {  // installed, trailing bytes ignored
    check(r.installed && file && *file == plain && !temp);
  } else {  // mismatch: deleted, the unverified content left in temp.xxx
    check(!r.installed && !file && temp && *temp == plain);
  }
  return 0;
}
