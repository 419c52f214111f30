// Checksum, scramble and write in one pass, into a replacement committed only when complete.
#include "wrap/wrap.h"

#include <algorithm>
#include <vector>

#include "codec/crc.h"
#include "platform/console.h"
#include "platform/file.h"

namespace upd::wrap {
namespace {

// Large enough to amortize system calls, small enough to stay in cache for both passes over it.
constexpr std::size_t CHUNK_SIZE = 1 << 20;

int input_failed() {
  platform::console_write("ERROR: Couldn't open file..");
  return 1;
}

int output_failed() {
  platform::console_write("ERROR: Failed incription output");
  return 1;
}

int too_large() {
  platform::console_write("ERROR: File too large");
  return 1;
}

std::vector<std::uint8_t> encode(Header& header, std::uint32_t length, std::uint16_t checksum) {
  return std::visit(
      [&](auto& h) {
        h.body_length = length;
        h.checksum = checksum;
        auto bytes = codec::encode_header(h);
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
      },
      header);
}

}  // namespace

int wrap_file(const std::string& path, const codec::KeyStream& keys, Header header) {
  platform::File in;
  platform::FileInfo info;
  if (platform::Status st = platform::open_input(path, &in, &info); !st.ok()) {
    if (st.op == platform::Op::open) {
      platform::stderr_write("Cannot open " + path + " file For CRC check.\n");
    }
    return input_failed();
  }
  if (info.size > codec::MAX_BODY_LENGTH) return too_large();

  platform::Replacement out;
  if (!out.create_beside(path).ok()) return output_failed();

  // The header goes first as a placeholder; its checksum is known only after the last chunk.
  // It leads the first chunk, which is that much shorter, so that every later write starts on a
  // page boundary of the wrapped file and fills whole pages of the page cache.
  const std::size_t header_size = encode(header, 0, 0).size();
  // No larger than the wrapped file needs, with at least a byte of content so that the end of
  // the file shows, even when it grew after it was measured.
  const std::uint64_t wanted =
      std::clamp<std::uint64_t>(header_size + info.size, header_size + 1, CHUNK_SIZE);
  platform::TransferBuffer transfer;
  if (!transfer.allocate(static_cast<std::size_t>(wanted)).ok()) return output_failed();
  const std::span<std::uint8_t> buffer = transfer.bytes();
  std::fill_n(buffer.begin(), header_size, 0);
  std::size_t start = header_size;  // where the content of this chunk goes in the buffer
  std::uint64_t length = 0;
  std::uint16_t crc = 0;
  for (;;) {
    const std::span<std::uint8_t> room = buffer.subspan(start);
    std::size_t got = 0;
    if (!platform::read_full(in, room, &got).ok()) return input_failed();
    const std::span<std::uint8_t> chunk = room.first(got);
    // The file may have grown since it was measured.
    if (length + got > codec::MAX_BODY_LENGTH) return too_large();
    crc = codec::crc_update(crc, chunk);
    codec::scramble_body(keys, length, chunk);
    if (!platform::write_all(out.file(), buffer.first(start + got)).ok()) return output_failed();
    length += got;
    if (got < room.size()) break;
    start = 0;
  }
  in.close();

  const auto bytes = encode(header, static_cast<std::uint32_t>(length), crc);
  if (!platform::write_at(out.file(), 0, bytes).ok()) return output_failed();
  if (platform::Status st = out.commit(info); !st.ok()) {
    return st.op == platform::Op::close ? EXIT_CLOSE_FAILED : output_failed();
  }
  return 0;
}

}  // namespace upd::wrap
