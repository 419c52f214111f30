// The receiver's flow: restore a wrapped update into "temp.xxx", verify it, install it.
#include "flows/receive.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <span>

#include "codec/header.h"
#include "codec/stream.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/replacement.h"
#include "platform/transfer.h"
#include "trust/check.h"

namespace upd::flows {
namespace {

constexpr const char* TEMP_NAME = "temp.xxx";
// How long a run waits for another that holds the receivers' lock on its current directory.
constexpr std::chrono::minutes LOCK_WAIT{1};

enum class Restored { verified, incomplete, mismatch, read_failed, write_failed };

// Removes the regular file called "temp.xxx" in `cwd`, if there is one, and creates it anew, owned
// by `temp`. Fails when it cannot, when that name is the received file itself, which must not be
// removed, or when it is anything but a regular file (a FIFO, a link, a socket), which may be
// another user's and is left alone.
platform::Status create_temp(const platform::Directory& cwd, const platform::FileInfo& received,
                             platform::TempFile* temp) {
  platform::FileInfo there;
  if (platform::entry_info(cwd, TEMP_NAME, &there).ok()) {
    if (!there.regular || there.same_file(received)) {
      return platform::os_error(platform::Op::open, TEMP_NAME, EEXIST);
    }
    // Only the file just examined; a failure shows in the exclusive create.
    platform::remove_same_file(cwd, TEMP_NAME, there);
  }
  return temp->create(cwd, TEMP_NAME);
}

// Streams the body from `in` to `out`, unscrambled, checking it against the header as it passes.
// `available` is the number of bytes behind the header. The bytes read, as they were read, also go
// to `signature` when there is one; `*moved` counts them.
Restored restore(platform::File& in, platform::File& out, const codec::FormCodec& form,
                 const codec::Header& header, std::uint64_t available,
                 trust::SignatureCheck* signature, std::uint64_t* moved, platform::Status* why) {
  *moved = 0;
  // A length beyond the file is refused before a byte is written, and costs nothing.
  if (header.body_length > available) return Restored::incomplete;
  codec::Decoder decoder(form, header);
  const platform::TransferPlan plan{.offset = codec::UPDATE_HEADER_SIZE,
                                    .limit = header.body_length,
                                    .expected = header.body_length,
                                    .out = &out};
  const platform::Status st = platform::transfer(
      in, plan,
      [&](std::span<std::uint8_t> piece) {
        if (signature != nullptr) signature->update(piece);  // before it is unscrambled in place
        decoder.update(piece);
        return platform::ok_status();
      },
      moved);
  // A read error says nothing about the update, only about this machine: it is not discarded.
  if (!st.ok()) {
    *why = st;
    return st.op == platform::Op::write ? Restored::write_failed : Restored::read_failed;
  }
  if (*moved < header.body_length) {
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
  // hand, through the file this run holds, except when memory ran out, which ends like every
  // allocation failure, and when FILE changed, which makes the content stale.
  if (!st.ok() && linked && st.error != ENOMEM && st.op != platform::Op::changed) {
    out.keep_as(temp.file(), cwd, TEMP_NAME);
  }
  return st;
}

// Deletes a damaged update, unless it changed since it was opened: what was read of a file
// rewritten meanwhile (an update sent again) is a mix that says nothing about what it holds now.
// Without a signature to check, "temp.xxx" is kept (empty, or the unverified content) for a look at
// what arrived; a signed receive leaves no unverified content in the current directory, and
// removes the update's signature with it.
Received discard(platform::TempFile& temp, const platform::Directory& dir, const std::string& name,
                 const platform::File& in, const platform::FileInfo& received,
                 trust::SignatureCheck* signature, ReceiveDetail& d) {
  platform::FileInfo now;
  if (!platform::file_info(in, &now).ok() || !now.unchanged_since(received)) {
    d.cause = ReceiveDetail::Cause::changed;
    return Received::kept;  // "temp.xxx" goes with `temp`
  }
  if (signature == nullptr) temp.keep();
  d.why = platform::remove_same_file(dir, name, received);
  if (!d.why.ok()) return Received::discard_failed;
  d.deleted = true;
  if (signature != nullptr) signature->remove_signature(dir);
  return Received::discarded;
}

// Feeds what `in` holds from `offset` to its end to `signature`: the bytes the restore did not
// read, which the signature covers all the same.
platform::Status hash_rest(platform::File& in, std::uint64_t offset, std::uint64_t size,
                           trust::SignatureCheck& signature) {
  const platform::TransferPlan plan{.offset = offset,
                                    .expected = size > offset ? size - offset : UINT64_MAX};
  std::uint64_t moved = 0;
  return platform::transfer(
      in, plan,
      [&](std::span<std::uint8_t> piece) {
        signature.update(piece);
        return platform::ok_status();
      },
      &moved);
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

Received receive_file(const std::string& path, const codec::Formats& formats,
                      trust::SignatureCheck* signature, ReceiveDetail& d) {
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
  // A signature that cannot be for this file is refused before anything is made.
  if (signature != nullptr && !signature->begin(dir, name, info.size)) {
    d.cause = Cause::refused;
    return Received::refused;
  }
  if (platform::Status st = platform::open_directory(".", &cwd); !st.ok()) return local(st);
  // Every run in this directory shares "temp.xxx": one at a time, until this one has ended.
  platform::DirectoryLock lock;
  if (platform::Status st = lock.lock(cwd, LOCK_WAIT); !st.ok()) return local(st);
  platform::TempFile temp;
  if (platform::Status st = create_temp(cwd, info, &temp); !st.ok()) return local(st);

  std::array<std::uint8_t, codec::UPDATE_HEADER_SIZE> raw{};
  std::size_t got = 0;
  if (platform::Status st = platform::read_full(in, raw, &got); !st.ok()) return local(st);
  if (signature != nullptr) signature->update(std::span(raw).first(got));
  Restored restored = Restored::incomplete;
  std::uint64_t body_read = 0;
  const codec::Header header = codec::parse_header(codec::Form::basic, raw);
  if (got == raw.size()) {
    const std::uint64_t available = info.size > raw.size() ? info.size - raw.size() : 0;
    platform::Status failed;
    restored =
        restore(in, temp.file(), formats.basic, header, available, signature, &body_read, &failed);
    if (restored == Restored::read_failed || restored == Restored::write_failed) {
      return local(failed);  // the update stays, "temp.xxx" goes
    }
    // The rest of the file, up to its end, is signed too.
    if (signature != nullptr) {
      if (platform::Status st = hash_rest(in, raw.size() + body_read, info.size, *signature);
          !st.ok()) {
        return local(st);
      }
    }
  }
  // Whatever the checksum says, content that is not what a trusted key signed is not acted on.
  if (signature != nullptr && !signature->finish()) {
    d.cause = Cause::refused;
    return Received::refused;
  }
  if (restored != Restored::verified) {
    // The one copy of a good file of the other form is kept; "temp.xxx" goes.
    if (got == raw.size() && intact_extended(in, info.size, formats)) {
      d.cause = Cause::extended;
      return Received::kept;
    }
    d.cause = got < raw.size()                 ? Cause::header_incomplete
              : restored == Restored::mismatch ? Cause::mismatch
                                               : Cause::body_incomplete;
    return discard(temp, dir, name, in, info, signature, d);
  }
  if (platform::Status st = install(temp, header.body_length, cwd, dir, name, in, info); !st.ok()) {
    // The verified content stays for installing by hand where "temp.xxx" still holds it, except
    // when memory ran out, which ends like every allocation failure, and when FILE changed: the
    // update kept and "temp.xxx" removed.
    d.kept_temp = st.error != ENOMEM && st.op != platform::Op::changed;
    if (d.kept_temp) temp.keep();
    d.cause = Cause::not_installed;
    d.why = std::move(st);
    return Received::kept;
  }
  // It went with the update it signed.
  if (signature != nullptr) signature->remove_signature(dir);
  d.length = header.body_length;
  return Received::installed;
}

}  // namespace

Received receive(const std::string& path, const char* key_file, trust::SignatureCheck* signature,
                 ReceiveDetail* detail) {
  ReceiveDetail d;
  Network keys;
  const Received outcome = pick_keys(key_file, &keys, &d.key_error)
                               ? receive_file(path, keys.formats, signature, d)
                               : Received::keys_unusable;
  if (detail != nullptr) *detail = std::move(d);
  return outcome;
}

}  // namespace upd::flows
