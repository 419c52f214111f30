// The receiver's flow: restore a wrapped update into "temp.xxx", verify it, install it.
#include "updrecv/receive.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "codec/crc.h"
#include "codec/header.h"
#include "codec/scramble.h"
#include "platform/file.h"
#include "platform/process.h"
#include "upd/build_keys.h"

namespace upd::recv {
namespace {

constexpr const char* TEMP_NAME = "temp.xxx";
constexpr std::size_t CHUNK_SIZE = 1 << 20;
constexpr int EXIT_DELETE_FAILED = 255;

enum class Restored { verified, incomplete, mismatch, read_failed, write_failed };

// Removes whatever is called "temp.xxx" and creates it anew, owned by `temp`. Fails when it
// cannot, or when that name is the received file itself, which must not be removed.
bool create_temp(const platform::FileInfo& received, const std::string& path,
                 platform::Replacement* temp) {
  platform::FileInfo there;
  if (platform::entry_info(TEMP_NAME, &there).ok()) {
    if (there.device == received.device && there.inode == received.inode) return false;
    platform::remove_file(TEMP_NAME);  // a failure shows in the exclusive create
  }
  std::string target = path;  // before the file exists: adopting it must not throw
  platform::File f;
  // An interrupt between creating the file and registering it for removal would leave it.
  platform::InterruptHold hold;
  if (!platform::create_exclusive(TEMP_NAME, &f).ok()) return false;
  temp->adopt(std::move(f), std::move(target));
  return true;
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
    if (!platform::read_full(in, chunk, &got).ok()) return Restored::read_failed;
    if (got < chunk.size()) {
      // The file shrank while being read: leave "temp.xxx" empty, as for any incomplete body.
      platform::resize_file(out, 0);
      return Restored::incomplete;
    }
    codec::scramble_body(stream, done, chunk);
    crc = codec::crc_update(crc, chunk);
    if (!platform::write_all(out, chunk).ok()) return Restored::write_failed;
    done += got;
  }
  return crc == header.checksum ? Restored::verified : Restored::mismatch;
}

// Puts the verified content of `temp` under `path` in one step, with the permissions of the file
// it replaces. From another volume its `length` bytes are copied beside `path` first and moved
// there.
platform::Status install(platform::Replacement& temp, std::uint64_t length, const std::string& path,
                         const platform::FileInfo& like) {
  platform::File source;  // survives the commit, which closes the temporary file's own handle
  if (platform::Status st = platform::duplicate(temp.file(), &source); !st.ok()) return st;
  platform::Status st = temp.commit(like);
  if (st.ok() || st.op != platform::Op::rename || st.error != EXDEV) return st;
  platform::Replacement beside;
  if (st = beside.create_beside(path); !st.ok()) return st;
  if (st = platform::copy_all(source, beside.file(), length); !st.ok()) return st;
  return beside.commit(like);  // "temp.xxx", still armed, goes with `temp`
}

// Deletes a damaged update; the status is that of the deletion.
int discard(platform::Replacement& temp, const std::string& path) {
  temp.keep();  // empty, or the unverified content, for a look at what arrived
  return platform::remove_file(path).ok() ? 0 : EXIT_DELETE_FAILED;
}

}  // namespace

Received receive(const std::string& path) {
  platform::File in;
  platform::FileInfo info;
  if (platform::Status st = platform::open_input(path, &in, &info); !st.ok()) {
    // Something that is not a regular file (a directory, a device) is no update to delete, and
    // an update this machine cannot open for want of descriptors, memory or a working disk may
    // be perfectly good.
    if (st.op == platform::Op::open && !st.local_fault()) platform::remove_file(path);
    return {EXIT_NOT_DONE};
  }
  // Every run in this directory shares "temp.xxx": one at a time, until this one has ended.
  platform::File lock;
  if (!platform::lock_directory(".", &lock).ok()) return {EXIT_NOT_DONE};
  platform::Replacement temp;
  if (!create_temp(info, path, &temp)) return {EXIT_NOT_DONE};

  std::array<std::uint8_t, codec::UPDATE_HEADER_SIZE> raw{};
  std::size_t got = 0;
  if (!platform::read_full(in, raw, &got).ok()) return {EXIT_NOT_DONE};
  if (got < raw.size()) return {discard(temp, path)};
  const codec::UpdateHeader header = codec::decode_update_header(raw);
  const std::uint64_t available = info.size > raw.size() ? info.size - raw.size() : 0;
  switch (restore(in, temp.file(), header, available)) {
    case Restored::verified:
      break;
    case Restored::incomplete:
    case Restored::mismatch:
      return {discard(temp, path)};
    case Restored::read_failed:
    case Restored::write_failed:
      return {EXIT_NOT_DONE};  // a local fault: the update stays, "temp.xxx" goes
  }
  in.close();
  if (platform::Status st = install(temp, header.body_length, path, info); !st.ok()) {
    // The verified content stays for installing by hand, except when memory ran out, which ends
    // like every allocation failure: the update kept and "temp.xxx" removed.
    if (st.error != ENOMEM) temp.keep();
    return {EXIT_NOT_DONE};
  }
  return {0, true};
}

}  // namespace upd::recv
