// The inspection pass: header, then the body streamed through the checksum, then what is left.
#include "flows/inspect.h"

#include <algorithm>

#include "codec/stream.h"
#include "flows/formats.h"
#include "platform/file.h"

namespace upd::info {
namespace {

// Nothing but the name is reported for a file that could not be read to the end.
Report unreadable(const Report& partial, platform::Status why) {
  Report r;
  r.file = partial.file;
  r.error = std::move(why);
  return r;
}

// Reads the header and the body from `in` into `r`. `size` is the file's size when it is a
// regular file, and empty for a stream, which is read to its end.
// `in_place`: a checking pass may take what the page cache holds without copying it.
Report examine(Report r, platform::File& in, std::optional<std::uint64_t> size, const Sink* restore,
               platform::Status* output, bool in_place) {
  // Without a sink the body is only checked, never unscrambled.
  codec::FileDecoder decoder(flows::builtin_formats(), std::nullopt,
                             restore != nullptr ? codec::Pass::restore : codec::Pass::check);
  bool beyond_end = false;
  platform::Status sink_failed;
  const platform::TransferPlan plan{.offset = size ? std::optional<std::uint64_t>(0) : std::nullopt,
                                    .expected = size.value_or(UINT64_MAX),
                                    .pieces_read_only = in_place && restore == nullptr};
  auto give = [&](std::span<const std::uint8_t> restored) {
    if (restore == nullptr || restored.empty() || !sink_failed.ok()) return;
    sink_failed = (*restore)(restored);
  };
  std::uint64_t moved = 0;
  const platform::Status st = platform::transfer(
      in, plan,
      [&](std::span<std::uint8_t> piece) {
        const codec::FileDecoder::Taken t = decoder.update(piece);
        if (size && decoder.header()) {
          // A regular file is read to the end of its body, its size telling the rest; a length
          // beyond its end costs nothing: no more of it is read, and nothing is restored.
          const std::uint64_t header_size =
              flows::builtin_formats().of(*decoder.form()).header_size;
          beyond_end = decoder.header()->body_length + header_size > *size;
          if (beyond_end) return platform::stop_transfer();
        }
        give(t.held);
        give(t.body);
        if (!sink_failed.ok()) return sink_failed;
        return size && decoder.header() && decoder.body_remaining() == 0 ? platform::stop_transfer()
                                                                         : platform::ok_status();
      },
      &moved);
  if (!sink_failed.ok()) {
    if (output != nullptr) *output = sink_failed;
    return r;
  }
  if (!st.ok()) return unreadable(r, st);
  if (!beyond_end) {
    // The input has ended; a header completed only now may still lie beyond the end.
    const codec::FileDecoder::Taken t = decoder.finish();
    const std::optional<codec::Header>& h = decoder.header();
    if (size && h) {
      beyond_end =
          h->body_length + flows::builtin_formats().of(*decoder.form()).header_size > *size;
    }
    if (!beyond_end) give(t.held);
    if (!sink_failed.ok()) {
      if (output != nullptr) *output = sink_failed;
      return r;
    }
  }
  r.status = Verdict::incomplete;
  // A file too short to tell is reported as of the basic form, the one its first bytes allow.
  const codec::Form form = decoder.form().value_or(codec::Form::basic);
  r.form = form == codec::Form::extended ? Form::extended : Form::basic;
  const std::optional<codec::Header>& h = decoder.header();
  if (!h) return r;
  r.body_length = h->body_length;
  r.checksum = h->checksum;
  if (form == codec::Form::extended) {
    r.param1 = h->param1;
    r.param2 = h->param2;
  }
  if (beyond_end || decoder.verdict() == codec::Verdict::incomplete) return r;
  r.computed = decoder.computed();
  r.status = decoder.verdict() == codec::Verdict::ok ? Verdict::ok : Verdict::damaged;
  const std::uint64_t header_size = flows::builtin_formats().of(form).header_size;
  r.trailing = size ? *size - header_size - h->body_length : decoder.trailing();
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
    return examine(std::move(r), in, std::nullopt, restore, output, false);
  }
  platform::FileInfo info;
  if (platform::Status st = platform::open_input(file, &in, &info); !st.ok()) {
    return unreadable(r, st);
  }
  Report first = examine(r, in, info.size, restore, output, true);
  if (first.error.op != platform::Op::changed) return first;
  // Cut short while it was taken in place: what was taken is void. Read, it ends as any file
  // that shrinks while it is read.
  return examine(std::move(r), in, info.size, restore, output, false);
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
