// Checksum, scramble and write in one pass, into a replacement committed only when complete.
#include "wrap/wrap.h"

#include <algorithm>
#include <new>
#include <vector>

#include "codec/crc.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/stream.h"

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

// The checksum's open-failure line, whole even when there is no memory to build it in.
void report_unopened(const std::string& path) {
  try {
    platform::stderr_write("Cannot open " + path + " file For CRC check.\n");
  } catch (const std::bad_alloc&) {
    platform::stderr_write("Cannot open ");
    platform::stderr_write(path);
    platform::stderr_write(" file For CRC check.\n");
  }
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

int out_of_memory() { return output_failed(); }

int wrap_file(const std::string& path, const codec::KeyStream& keys, Header header) {
  // The directory is looked up once; every later call names FILE by its last component in it.
  std::string dir_path, name;
  platform::Directory dir;
  platform::File in;
  platform::FileInfo info;
  platform::Status st = platform::split_path(path, &dir_path, &name);
  if (st.ok()) st = platform::open_directory(dir_path, &dir);
  if (st.ok()) st = platform::open_input(dir, name, &in, &info);
  if (!st.ok()) {
    if (st.op == platform::Op::open) report_unopened(path);
    return input_failed();
  }
  if (info.size > codec::MAX_BODY_LENGTH) return too_large();

  platform::Replacement out;
  if (!out.create_beside(dir, name).ok()) return output_failed();

  // No larger than the file needs (and room for the header), so that a small file costs little.
  const std::size_t header_size = encode(header, 0, 0).size();
  const std::uint64_t wanted = std::clamp<std::uint64_t>(info.size, header_size, CHUNK_SIZE);
  platform::TransferBuffer transfer;
  if (!transfer.allocate(static_cast<std::size_t>(wanted)).ok()) return output_failed();
  const std::span<std::uint8_t> buffer = transfer.bytes();

  // The header goes first as a placeholder; its checksum is known only after the last chunk.
  // Reading the first chunk short, so that the body's writes would start on page boundaries,
  // was measured: the reads, then off the page boundaries, cost more than the writes gained.
  std::fill_n(buffer.begin(), header_size, 0);
  if (!platform::write_all(out.file(), buffer.first(header_size)).ok()) return output_failed();
  platform::StreamReader reader(in, info.size);
  platform::StreamWriter writer(out.file(), header_size, info.size);
  std::uint64_t length = 0;
  std::uint16_t crc = 0;
  for (;;) {
    std::size_t got = 0;
    if (!reader.read(buffer, &got).ok()) return input_failed();
    const std::span<std::uint8_t> chunk = buffer.first(got);
    // The file may have grown since it was measured.
    if (length + got > codec::MAX_BODY_LENGTH) return too_large();
    crc = codec::crc_update(crc, chunk);
    codec::scramble_body(keys, length, chunk);
    if (!writer.write(chunk).ok()) return output_failed();
    length += got;
    if (got < buffer.size()) break;
  }
  if (!writer.finish().ok()) return output_failed();

  const auto bytes = encode(header, static_cast<std::uint32_t>(length), crc);
  if (!platform::write_at(out.file(), 0, bytes).ok()) return output_failed();
  if (platform::Status st = out.commit(in, info); !st.ok()) {
    switch (st.op) {
      case platform::Op::close:
        return EXIT_CLOSE_FAILED;
      case platform::Op::read:     // FILE's attributes could not be read
      case platform::Op::changed:  // FILE was written to or replaced meanwhile
        return input_failed();
      default:
        return output_failed();
    }
  }
  return 0;
}

}  // namespace upd::wrap
