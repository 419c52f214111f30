// Checksum, scramble and write in one pass, into a replacement committed only when complete.
#include "flows/wrap.h"

#include <array>

#include "codec/header.h"
#include "codec/stream.h"
#include "platform/file.h"
#include "platform/replacement.h"
#include "platform/transfer.h"

namespace upd::flows {

namespace {

Wrapped wrap(const std::string& path, const codec::FormCodec& form, std::int16_t param1,
             std::int16_t param2, platform::Status& st) {
  // The directory is looked up once; every later call names FILE by its last component in it.
  std::string dir_path, name;
  platform::Directory dir;
  platform::File in;
  platform::FileInfo info;
  st = platform::split_path(path, &dir_path, &name);
  if (st.ok()) st = platform::open_directory(dir_path, &dir);
  if (st.ok()) st = platform::open_input(dir, name, &in, &info);
  if (!st.ok()) return st.op == platform::Op::open ? Wrapped::not_opened : Wrapped::input_failed;
  if (info.size > codec::MAX_BODY_LENGTH) {
    st = platform::os_error(platform::Op::read, path, EFBIG);
    return Wrapped::too_large;
  }

  platform::Replacement out;
  if (st = out.create_beside(dir, name); !st.ok()) return Wrapped::output_failed;
  // The header goes first as a placeholder; its checksum is known only after the last piece.
  const std::array<std::uint8_t, codec::EXTENDED_HEADER_SIZE> placeholder{};
  if (st = platform::write_all(out.file(), std::span(placeholder).first(form.header_size));
      !st.ok()) {
    return Wrapped::output_failed;
  }
  codec::Encoder encoder(form, param1, param2);
  bool grew_too_large = false;  // the file may have grown since it was measured
  const platform::TransferPlan plan{
      .expected = info.size, .out = &out.file(), .out_offset = form.header_size};
  std::uint64_t moved = 0;
  st = platform::transfer(
      in, plan,
      [&](std::span<std::uint8_t> piece) {
        if (encoder.update(piece)) return platform::ok_status();
        grew_too_large = true;
        return platform::os_error(platform::Op::read, in.path(), EFBIG);
      },
      &moved);
  if (grew_too_large) return Wrapped::too_large;
  if (!st.ok())
    return st.op == platform::Op::write ? Wrapped::output_failed : Wrapped::input_failed;

  if (st = platform::write_at(out.file(), 0, encoder.header()); !st.ok()) {
    return Wrapped::output_failed;
  }
  st = out.commit(in, info);
  switch (st.op) {
    case platform::Op::none:
      return Wrapped::done;
    case platform::Op::close:
      return Wrapped::close_failed;
    case platform::Op::read:     // FILE's attributes could not be read
    case platform::Op::changed:  // FILE was written to or replaced meanwhile
      return Wrapped::input_failed;
    default:
      return Wrapped::output_failed;
  }
}

}  // namespace

Wrapped wrap_file(const std::string& path, const WrapRequest& request, platform::Status* why,
                  KeyFileError* key_error) {
  Network keys;
  KeyFileError unusable;
  if (!pick_keys(request.key_file, &keys, &unusable)) {
    if (key_error != nullptr) *key_error = std::move(unusable);
    return Wrapped::keys_unusable;
  }
  platform::Status st;
  const Wrapped outcome =
      wrap(path, keys.formats.of(request.form), request.param1, request.param2, st);
  if (why != nullptr) *why = std::move(st);
  return outcome;
}

}  // namespace upd::flows
