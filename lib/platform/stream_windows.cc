// Windows: the body goes through the system cache, with the calls every other transfer uses.
#include "platform/console.h"
#include "platform/stream.h"

namespace upd::platform {

CachedView::~CachedView() = default;

// The empty span tells transfer() that the window is not held, so it sets read_until to the
// window's end and reads those bytes into its own buffer.
std::span<const std::uint8_t> CachedView::map(std::uint64_t, std::size_t) { return {}; }

bool CachedView::cut_short() const { return false; }

StreamReader::~StreamReader() = default;

Status StreamReader::read(std::span<std::uint8_t> buffer, std::size_t* got) {
  return read_full(file_, buffer, got);
}

Status StreamReader::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer,
                             std::size_t* got) {
  return platform::read_at(file_, offset, buffer, got);
}

StreamWriter::StreamWriter(File& f, std::uint64_t offset, std::uint64_t expected)
    : file_(f), offset_(offset), expected_(expected) {}

StreamWriter::~StreamWriter() = default;

Status StreamWriter::write(std::span<const std::uint8_t> data) {
  // The offset advances only once the piece is written, so pieces land back to back: after 1 MiB
  // at offset 0, the next goes to 1048576. A failure leaves it unmoved.
  if (Status st = write_at(file_, offset_, data); !st.ok()) return st;
  offset_ += data.size();
  return ok_status();
}

// No tail is left to flush, since write() hands each piece to write_at before returning.
Status StreamWriter::finish() { return ok_status(); }

StdoutStream::StdoutStream() = default;
StdoutStream::~StdoutStream() = default;

Status StdoutStream::write(std::span<const std::uint8_t> data) { return stdout_write_all(data); }

Status StdoutStream::finish() { return ok_status(); }

}  // namespace upd::platform
