// The receiver's flow: restore a wrapped update into "temp.xxx", verify it, install it.
#include "flows/receive.h"

#include <array>
#include <cerrno>
#include <span>

#include "codec/header.h"
#include "codec/stream.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/replacement.h"

namespace upd::flows {
namespace {

constexpr const char* TEMP_NAME = "temp.xxx";

enum class Restored { verified, incomplete, mismatch, read_failed, write_failed };

// Removes whatever is called "temp.xxx" in `cwd` and creates it anew, owned by `temp`. Fails when
// it cannot, or when that name is the received file itself, which must not be removed.
platform::Status create_temp(const platform::Directory& cwd, const platform::FileInfo& received,
                             platform::TempFile* temp) {
  platform::FileInfo there;
  if (platform::entry_info(cwd, TEMP_NAME, &there).ok()) {
    if (there.same_file(received)) return platform::os_error(platform::Op::open, TEMP_NAME, EEXIST);
    platform::remove_file(cwd, TEMP_NAME);  // a failure shows in the exclusive create
  }
  return temp->create(cwd, TEMP_NAME);
}

// Streams the body from `in` to `out`, unscrambled, checking it against the header as it passes.
// `available` is the number of bytes behind the header.
Restored restore(platform::File& in, platform::File& out, const codec::FormCodec& form,
                 const codec::Header& header, std::uint64_t available, platform::Status* why) {
  // A length beyond the file is refused before a byte is written, and costs nothing.
  if (header.body_length > available) return Restored::incomplete;
  codec::Decoder decoder(form, header);
  const platform::TransferPlan plan{.offset = codec::UPDATE_HEADER_SIZE,
                                    .limit = header.body_length,
                                    .expected = header.body_length,
                                    .out = &out};
  std::uint64_t moved = 0;
  const platform::Status st = platform::transfer(
      in, plan,
      [&](std::span<std::uint8_t> piece) {
        decoder.update(piece);
        return platform::ok_status();
      },
      &moved);
  // A read error says nothing about the update, only about this machine: it is not discarded.
  if (!st.ok()) {
    *why = st;
    return st.op == platform::Op::write ? Restored::write_failed : Restored::read_failed;
  }
  if (moved < header.body_length) {
    // The file shrank while being read: leave "temp.xxx" empty, as for any incomplete body.
    platform::resize_file(out, 0);
    return Restored::incomplete;
  }
  return decoder.verdict() == codec::Verdict::ok ? Restored::verified : Restored::mismatch;
}

// Whether `in` is an intact file of the extended form: its tag and its checksum both verify.
// Such a file was given to the wrong program, and is no damaged update to delete.
bool intact_extended(platform::File& in, std::uint64_t size, const codec::Formats& formats) {
  codec::FileDecoder decoder(formats, codec::Form::extended, codec::Pass::check);
  const platform::TransferPlan plan{.offset = 0, .limit = size, .expected = size};
  std::uint64_t moved = 0;
  platform::transfer(
      in, plan,
      [&](std::span<std::uint8_t> piece) {
        decoder.update(piece);
        // Not the extended form: nothing more to read.
        return decoder.wrong_form() ? platform::os_error(platform::Op::read, in.path(), EINVAL)
                                    : platform::ok_status();
      },
      &moved);
  return decoder.verdict() == codec::Verdict::ok;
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
    // "temp.xxx" was written around the cache a moment ago, so that it is partly there and
    // partly not: through the cache it is read most evenly.
    const platform::TransferPlan plan{
        .offset = 0, .expected = length, .out = &out.file(), .cached_input = true};
    std::uint64_t moved = 0;
    if (platform::Status st = platform::transfer(temp.file(), plan, nullptr, &moved); !st.ok()) {
      return st;
    }
  }
  platform::Status st = out.commit(received, like);  // when copied, "temp.xxx" goes with `temp`
  // Not installed after all: the verified content goes back under "temp.xxx", for installing by
  // hand, except when memory ran out, which ends like every allocation failure.
  if (!st.ok() && linked && st.error != ENOMEM) out.keep_as(cwd, TEMP_NAME);
  return st;
}

// Deletes a damaged update.
Received discard(platform::TempFile& temp, const platform::Directory& dir, const std::string& name,
                 const platform::FileInfo& received, ReceiveDetail& d) {
  temp.keep();  // empty, or the unverified content, for a look at what arrived
  d.why = platform::remove_same_file(dir, name, received);
  d.deleted = d.why.ok();
  return d.deleted ? Received::discarded : Received::discard_failed;
}

// An update that cannot be opened is deleted only when its user may not read it; anything else
// (no such file, a link, a device, a fault of this machine or an error not known here) says
// nothing against the update.
// Returns whether it was deleted.
bool remove_unreadable(const platform::Directory& dir, const std::string& name,
                       const platform::Status& why) {
  if (why.op != platform::Op::open || !why.refused()) return false;
  platform::FileInfo there;
  return platform::entry_info(dir, name, &there).ok() && there.regular &&
         platform::remove_same_file(dir, name, there).ok();
}

Received receive_file(const std::string& path, const codec::Formats& formats, ReceiveDetail& d) {
  using Cause = ReceiveDetail::Cause;
  // Ends the run on a fault of this machine, with `st` as the reason.
  auto local = [&](platform::Status st) {
    d.cause = Cause::local_fault;
    d.why = std::move(st);
    return Received::kept;
  };
  // Each directory is looked up once, here; every later call names its files relative to it.
  std::string dir_path, name;
  if (platform::Status st = platform::split_path(path, &dir_path, &name); !st.ok()) {
    return local(st);
  }
  platform::Directory dir, cwd;
  if (platform::Status st = platform::open_directory(dir_path, &dir); !st.ok()) return local(st);
  platform::File in;
  platform::FileInfo info;
  if (platform::Status st = platform::open_input(dir, name, &in, &info); !st.ok()) {
    d.deleted = remove_unreadable(dir, name, st);
    d.cause = Cause::not_opened;
    d.why = std::move(st);
    return Received::kept;
  }
  if (platform::Status st = platform::open_directory(".", &cwd); !st.ok()) return local(st);
  // Every run in this directory shares "temp.xxx": one at a time, until this one has ended.
  platform::DirectoryLock lock;
  if (platform::Status st = lock.lock(cwd); !st.ok()) return local(st);
  platform::TempFile temp;
  if (platform::Status st = create_temp(cwd, info, &temp); !st.ok()) return local(st);

  std::array<std::uint8_t, codec::UPDATE_HEADER_SIZE> raw{};
  std::size_t got = 0;
  if (platform::Status st = platform::read_full(in, raw, &got); !st.ok()) return local(st);
  if (got < raw.size()) {
    d.cause = Cause::header_incomplete;
    return discard(temp, dir, name, info, d);
  }
  const codec::Header header = codec::parse_header(formats.basic, raw);
  const std::uint64_t available = info.size > raw.size() ? info.size - raw.size() : 0;
  platform::Status failed;
  switch (const Restored r = restore(in, temp.file(), formats.basic, header, available, &failed)) {
    case Restored::verified:
      break;
    case Restored::incomplete:
    case Restored::mismatch:
      // The one copy of a good file of the other form is kept; "temp.xxx" goes.
      if (intact_extended(in, info.size, formats)) {
        d.cause = Cause::extended;
        return Received::kept;
      }
      d.cause = r == Restored::mismatch ? Cause::mismatch : Cause::body_incomplete;
      return discard(temp, dir, name, info, d);
    case Restored::read_failed:
    case Restored::write_failed:
      return local(failed);  // the update stays, "temp.xxx" goes
  }
  if (platform::Status st = install(temp, header.body_length, cwd, dir, name, in, info); !st.ok()) {
    // The verified content stays for installing by hand where "temp.xxx" still holds it, except
    // when memory ran out, which ends like every allocation failure: the update kept and
    // "temp.xxx" removed.
    if (st.error != ENOMEM) temp.keep();
    d.cause = Cause::not_installed;
    d.why = std::move(st);
    return Received::kept;
  }
  d.length = header.body_length;
  return Received::installed;
}

}  // namespace

Received receive(const std::string& path, const codec::Formats& formats, ReceiveDetail* detail) {
  ReceiveDetail d;
  const Received outcome = receive_file(path, formats, d);
  if (detail != nullptr) *detail = std::move(d);
  return outcome;
}

}  // namespace upd::flows
