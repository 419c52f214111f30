// The receiver's flow: restore a wrapped update into "temp.xxx", verify it, install it.
#include "updrecv/receive.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "codec/crc.h"
#include "codec/header.h"
#include "codec/scramble.h"
#include "codec/stream_crc.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "upd/build_keys.h"

namespace upd::recv {
namespace {

constexpr const char* TEMP_NAME = "temp.xxx";
constexpr std::size_t CHUNK_SIZE = 1 << 20;
constexpr int EXIT_DELETE_FAILED = 255;

enum class Restored { verified, incomplete, mismatch, read_failed, write_failed };

// Removes whatever is called "temp.xxx" in `cwd` and creates it anew, owned by `temp`. Fails when
// it cannot, or when that name is the received file itself, which must not be removed.
bool create_temp(const platform::Directory& cwd, const platform::FileInfo& received,
                 platform::TempFile* temp) {
  platform::FileInfo there;
  if (platform::entry_info(cwd, TEMP_NAME, &there).ok()) {
    if (there.same_file(received)) return false;
    platform::remove_file(cwd, TEMP_NAME);  // a failure shows in the exclusive create
  }
  return temp->create(cwd, TEMP_NAME).ok();
}

// Streams the body from `in` to `out`, unscrambled, checking it against the header as it passes.
// `available` is the number of bytes behind the header.
Restored restore(platform::File& in, platform::File& out, const codec::UpdateHeader& header,
                 std::uint64_t available) {
  // A length beyond the file is refused before a byte is written, and costs nothing.
  if (header.body_length > available) return Restored::incomplete;
  const codec::KeyStream stream = codec::make_key_stream(keys::KEY_B, keys::KEY_A);
  platform::TransferBuffer transfer;
  // Memory this machine cannot spare says nothing about the update.
  if (!transfer.allocate(std::min<std::uint64_t>(CHUNK_SIZE, header.body_length)).ok()) {
    return Restored::read_failed;
  }
  const std::span<std::uint8_t> buffer = transfer.bytes();
  platform::StreamReader reader(in, header.body_length);
  platform::StreamWriter writer(out, 0, header.body_length);
  std::uint16_t crc = 0;
  // The body starts 6 bytes into the file. A first chunk that much shorter keeps every later
  // read on page boundaries of the update; measured, aligned reads gain more than aligned writes.
  std::uint64_t room =
      std::min<std::uint64_t>(buffer.size(), CHUNK_SIZE - codec::UPDATE_HEADER_SIZE);
  for (std::uint64_t done = 0; done < header.body_length; room = buffer.size()) {
    const std::span<std::uint8_t> chunk(buffer.data(),
                                        std::min<std::uint64_t>(room, header.body_length - done));
    std::size_t got = 0;
    // A read error says nothing about the update, only about this machine: it is not discarded.
    if (!reader.read(chunk, &got).ok()) return Restored::read_failed;
    if (got < chunk.size()) {
      // The file shrank while being read: leave "temp.xxx" empty, as for any incomplete body.
      platform::resize_file(out, 0);
      return Restored::incomplete;
    }
    codec::scramble_body(stream, done, chunk);
    crc = codec::crc_update(crc, chunk);
    if (!writer.write(chunk).ok()) return Restored::write_failed;
    done += got;
  }
  if (!writer.finish().ok()) return Restored::write_failed;
  return crc == header.checksum ? Restored::verified : Restored::mismatch;
}

// Whether `in` is an intact file of the extended form: its tag and its checksum both verify.
// Such a file was given to the wrong program, and is no damaged update to delete.
bool intact_extended(platform::File& in, std::uint64_t size) {
  static const std::array<std::uint8_t, codec::TAG_SIZE> tag =
      codec::make_tag(keys::XTAG, keys::XKEY_1);
  // XTAG and its terminating zero, scrambled: the part of the tag that carries meaning.
  const std::size_t mark = keys::XTAG.size() + 1;
  std::array<std::uint8_t, codec::EXTENDED_HEADER_SIZE> raw{};
  std::size_t got = 0;
  if (!platform::read_at(in, 0, raw, &got).ok() || got < raw.size()) return false;
  if (!std::equal(tag.begin(), tag.begin() + mark, raw.begin())) return false;
  const codec::ExtendedHeader header = codec::decode_extended_header(raw);
  if (header.body_length > size - raw.size()) return false;
  platform::TransferBuffer transfer;
  if (!transfer.allocate(std::min<std::uint64_t>(CHUNK_SIZE, header.body_length)).ok()) {
    return false;
  }
  const std::span<std::uint8_t> buffer = transfer.bytes();
  std::uint16_t crc = 0;
  for (std::uint64_t done = 0; done < header.body_length; done += got) {
    const auto want = std::min<std::uint64_t>(buffer.size(), header.body_length - done);
    if (!platform::read_at(in, raw.size() + done, buffer.first(want), &got).ok() || got < want) {
      return false;
    }
    crc = codec::crc_update(crc, buffer.first(got));
  }
  // The checksum is linear: the plain content's is the body's XOR the key stream's.
  const codec::KeyStream stream = codec::make_key_stream(keys::XKEY_1, keys::XKEY_2);
  return (crc ^ codec::key_stream_crc(stream, header.body_length)) == header.checksum;
}

// Puts the verified content of `temp` in place of `name` in `dir`, with the owner, attributes and
// permissions of `received` (whose state at the start is `like`). The content is never installed
// by the name "temp.xxx", which others may be able to change in a shared directory: the open file
// gets a hidden name beside the target, and "temp.xxx" goes before the file is given to its new
// owner, so that no other name leads to it then. From another volume, or when "temp.xxx" cannot
// be given up, the `length` bytes are copied to a new file beside the target instead.
platform::Status install(platform::TempFile& temp, std::uint64_t length,
                         const platform::Directory& cwd, const platform::Directory& dir,
                         const std::string& name, platform::File& received,
                         const platform::FileInfo& like) {
  platform::Replacement out;
  bool linked = out.link_beside(temp.file(), dir, name).ok();
  if (linked) {
    platform::FileInfo now;
    linked = temp.remove().ok() && platform::file_info(out.file(), &now).ok() && now.links == 1;
    if (!linked) out.discard();
  }
  if (!linked) {
    if (platform::Status st = out.create_beside(dir, name); !st.ok()) return st;
    if (platform::Status st = platform::copy_all(temp.file(), out.file(), length); !st.ok()) {
      return st;
    }
  }
  platform::Status st = out.commit(received, like);  // when copied, "temp.xxx" goes with `temp`
  // Not installed after all: the verified content goes back under "temp.xxx", for installing by
  // hand, except when memory ran out, which ends like every allocation failure.
  if (!st.ok() && linked && st.error != ENOMEM) out.keep_as(cwd, TEMP_NAME);
  return st;
}

// Deletes a damaged update; the status is that of the deletion.
int discard(platform::TempFile& temp, const platform::Directory& dir, const std::string& name,
            const platform::FileInfo& received) {
  temp.keep();  // empty, or the unverified content, for a look at what arrived
  return platform::remove_same_file(dir, name, received).ok() ? 0 : EXIT_DELETE_FAILED;
}

// An update that cannot be opened is deleted only when its user may not read it; anything else
// (no such file, a link, a device, a fault of this machine or an error not known here) says
// nothing against the update.
void remove_unreadable(const platform::Directory& dir, const std::string& name,
                       const platform::Status& why) {
  if (why.op != platform::Op::open || (why.error != EACCES && why.error != EPERM)) return;
  platform::FileInfo there;
  if (platform::entry_info(dir, name, &there).ok() && there.regular) {
    platform::remove_same_file(dir, name, there);
  }
}

}  // namespace

Received receive(const std::string& path) {
  // Each directory is looked up once, here; every later call names its files relative to it.
  std::string dir_path, name;
  if (!platform::split_path(path, &dir_path, &name).ok()) return {EXIT_NOT_DONE};
  platform::Directory dir, cwd;
  if (!platform::open_directory(dir_path, &dir).ok()) return {EXIT_NOT_DONE};
  platform::File in;
  platform::FileInfo info;
  if (platform::Status st = platform::open_input(dir, name, &in, &info); !st.ok()) {
    remove_unreadable(dir, name, st);
    return {EXIT_NOT_DONE};
  }
  if (!platform::open_directory(".", &cwd).ok()) return {EXIT_NOT_DONE};
  // Every run in this directory shares "temp.xxx": one at a time, until this one has ended.
  platform::File lock;
  if (!platform::lock_directory(cwd, &lock).ok()) return {EXIT_NOT_DONE};
  platform::TempFile temp;
  if (!create_temp(cwd, info, &temp)) return {EXIT_NOT_DONE};

  std::array<std::uint8_t, codec::UPDATE_HEADER_SIZE> raw{};
  std::size_t got = 0;
  if (!platform::read_full(in, raw, &got).ok()) return {EXIT_NOT_DONE};
  if (got < raw.size()) return {discard(temp, dir, name, info)};
  const codec::UpdateHeader header = codec::decode_update_header(raw);
  const std::uint64_t available = info.size > raw.size() ? info.size - raw.size() : 0;
  switch (restore(in, temp.file(), header, available)) {
    case Restored::verified:
      break;
    case Restored::incomplete:
    case Restored::mismatch:
      // The one copy of a good file of the other form is kept; "temp.xxx" goes.
      if (intact_extended(in, info.size)) return {EXIT_NOT_DONE};
      return {discard(temp, dir, name, info)};
    case Restored::read_failed:
    case Restored::write_failed:
      return {EXIT_NOT_DONE};  // a local fault: the update stays, "temp.xxx" goes
  }
  if (platform::Status st = install(temp, header.body_length, cwd, dir, name, in, info);
      !st.ok()) {
    // The verified content stays for installing by hand where "temp.xxx" still holds it, except
    // when memory ran out, which ends like every allocation failure: the update kept and
    // "temp.xxx" removed.
    if (st.error != ENOMEM) temp.keep();
    return {EXIT_NOT_DONE};
  }
  return {0, true};
}

}  // namespace upd::recv
