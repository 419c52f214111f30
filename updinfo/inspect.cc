// The inspection pass: header, then the body streamed through the checksum, then what is left.
#include "updinfo/inspect.h"

#include <algorithm>
#include <array>
#include <new>

#include "codec/crc.h"
#include "codec/header.h"
#include "codec/scramble.h"
#include "codec/stream_crc.h"
#include "platform/file.h"
#include "platform/stream.h"
#include "upd/build_keys.h"

namespace upd::info {
namespace {

// Small enough that a piece is still in the CPU's cache when the checksum reads it.
constexpr std::size_t CHUNK_SIZE = 128 << 10;
// The part of the tag that marks the extended form: XTAG, its terminating zero, scrambled.
constexpr std::size_t MARK_SIZE = keys::XTAG.size() + 1;

bool is_extended(std::span<const std::uint8_t> head) {
  static const std::array<std::uint8_t, codec::TAG_SIZE> tag =
      codec::make_tag(keys::XTAG, keys::XKEY_1);
  return head.size() >= MARK_SIZE && std::equal(tag.begin(), tag.begin() + MARK_SIZE, head.begin());
}

const codec::KeyStream& key_stream(Form form) {
  static const codec::KeyStream basic = codec::make_key_stream(keys::KEY_A, keys::KEY_B);
  static const codec::KeyStream extended = codec::make_key_stream(keys::XKEY_1, keys::XKEY_2);
  return form == Form::extended ? extended : basic;
}

// Nothing but the name is reported for a file that could not be read to the end.
Report unreadable(const Report& partial, platform::Status why) {
  Report r;
  r.file = partial.file;
  r.error = std::move(why);
  return r;
}

// Reads the header and the body from `in` into `r`. `size` is the file's size when it is a
// regular file, and empty for a stream, which is read to its end.
Report examine(Report r, platform::File& in, std::optional<std::uint64_t> size, const Sink* restore,
               platform::Status* output) {
  // Every read is a whole piece from a file offset that is a multiple of the piece size, so the
  // kernel copies from the page cache with source and destination equally aligned. A small file
  // needs no large buffer.
  const std::uint64_t wanted = std::min<std::uint64_t>(CHUNK_SIZE, size.value_or(CHUNK_SIZE));
  platform::TransferBuffer transfer;
  // Out of memory ends the run as every other allocation does.
  if (!transfer.allocate(static_cast<std::size_t>(wanted)).ok()) throw std::bad_alloc();
  const std::span<std::uint8_t> buffer = transfer.bytes();
  platform::StreamReader reader(in, size.value_or(0));
  std::size_t got = 0;
  if (platform::Status st = reader.read(buffer, &got); !st.ok()) {
    return unreadable(r, st);
  }
  const std::span<std::uint8_t> first = buffer.first(got);
  r.form = is_extended(first) ? Form::extended : Form::basic;
  r.status = Verdict::incomplete;
  std::size_t header_size = codec::UPDATE_HEADER_SIZE;
  if (r.form == Form::extended) {
    header_size = codec::EXTENDED_HEADER_SIZE;
    if (got < header_size) return r;
    const codec::ExtendedHeader h =
        codec::decode_extended_header(first.first<codec::EXTENDED_HEADER_SIZE>());
    r.body_length = h.body_length;
    r.checksum = h.checksum;
    r.param1 = h.param1;
    r.param2 = h.param2;
  } else {
    if (got < header_size) return r;
    const codec::UpdateHeader h =
        codec::decode_update_header(first.first<codec::UPDATE_HEADER_SIZE>());
    r.body_length = h.body_length;
    r.checksum = h.checksum;
  }
  const std::uint64_t length = *r.body_length;
  // A length beyond the end of a regular file costs nothing: no more of it is read.
  const std::uint64_t behind = size ? (*size > header_size ? *size - header_size : 0) : 0;
  if (size && length > behind) return r;

  const codec::KeyStream& keys = key_stream(r.form);
  std::uint16_t crc = 0;
  std::uint64_t done = 0;      // body bytes taken
  std::uint64_t trailing = 0;  // bytes seen behind the body
  // Feeds the body's part of a piece to the checksum and the sink, and counts the rest.
  auto take = [&](std::span<std::uint8_t> piece) -> bool {
    const std::size_t body =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - done));
    trailing += piece.size() - body;
    piece = piece.first(body);
    if (restore != nullptr) {
      codec::scramble_body(keys, done, piece);
      crc = codec::crc_update(crc, piece);
      if (platform::Status st = (*restore)(piece); !st.ok()) {
        if (output != nullptr) *output = st;
        return false;
      }
    } else {
      crc = codec::crc_update(crc, piece);  // of the body as it lies: see below
    }
    done += body;
    return true;
  };
  if (!take(first.subspan(header_size))) return r;

  // A regular file is read to the end of its body (its size tells the rest), a stream to its end.
  std::uint64_t limit = size ? length - done : UINT64_MAX;
  for (bool more = got == buffer.size(); more && limit != 0;) {
    const std::span<std::uint8_t> room =
        buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit)));
    if (platform::Status st = reader.read(room, &got); !st.ok()) {
      return unreadable(r, st);
    }
    limit -= got;
    more = got == room.size();
    if (!take(room.first(got))) return r;
  }
  if (done < length) return r;  // the stream ended early, or the file shrank
  // Without a sink the body was never unscrambled: by linearity the plain content's checksum is
  // the body's XOR the key stream's over the same positions.
  r.computed = restore != nullptr
                   ? crc
                   : static_cast<std::uint16_t>(crc ^ codec::key_stream_crc(keys, length));
  r.status = *r.computed == *r.checksum ? Verdict::ok : Verdict::damaged;
  r.trailing = size ? behind - length : trailing;
  return r;
}

}  // namespace

Report inspect(const std::string& file, const Sink* restore, platform::Status* output) {
  Report r;
  r.file = file;
  platform::File in;
  if (file == "-") {
    if (platform::Status st = platform::open_standard_input(&in); !st.ok())
      return unreadable(r, st);
    return examine(std::move(r), in, std::nullopt, restore, output);
  }
  platform::FileInfo info;
  if (platform::Status st = platform::open_input(file, &in, &info); !st.ok()) {
    return unreadable(r, st);
  }
  return examine(std::move(r), in, info.size, restore, output);
}

const char* form_name(Form form) {
  switch (form) {
    case Form::basic:
      return "basic";
    case Form::extended:
      return "extended";
    case Form::unknown:
      break;
  }
  return "-";
}

const char* verdict_name(Verdict status) {
  switch (status) {
    case Verdict::ok:
      return "ok";
    case Verdict::damaged:
      return "damaged";
    case Verdict::incomplete:
      return "incomplete";
    case Verdict::unreadable:
      break;
  }
  return "unreadable";
}

}  // namespace upd::info
