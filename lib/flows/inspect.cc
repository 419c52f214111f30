// The inspection pass: header, then the body streamed through the checksum, then what is left.
#include "flows/inspect.h"

#include <algorithm>
#include <array>
#include <vector>

#include "codec/header.h"
#include "platform/file.h"
#include "platform/transfer.h"

namespace upd::flows {
namespace {

// Nothing but the name is reported for a file that could not be read to the end.
Report unreadable(const Report& partial, platform::Status why) {
  Report r;
  r.file = partial.file;
  r.error = std::move(why);
  if (partial.signature != Signed::not_asked) r.signature = Signed::unknown;
  return r;
}

void note_signature(Report* r, const trust::SignatureCheck& check) {
  switch (check.refusal()) {
    case trust::Refusal::none:
      r->signature = Signed::valid;
      return;
    case trust::Refusal::missing:
      r->signature = Signed::missing;
      return;
    default:
      r->signature = Signed::invalid;
      r->signature_reason = trust::refusal_name(check.refusal());
      r->signature_detail = check.detail();
  }
}

// One key set's reading of a file.
struct Reading {
  Reading(const codec::Formats& f, codec::Pass pass)
      : formats(&f), decoder(f, std::nullopt, pass) {}
  const codec::Formats* formats;
  codec::FileDecoder decoder;
  bool beyond_end = false;  // the header claims more than a regular file holds
  bool stopped = false;     // needs no more of the file

  std::uint64_t header_size() const { return formats->of(*decoder.form()).header_size; }
};

// The report of one reading, once the input has ended.
Report report_of(Report r, const Reading& g, std::optional<std::uint64_t> size) {
  const codec::FileDecoder& decoder = g.decoder;
  r.verdict = codec::Verdict::incomplete;
  // A file too short to tell is reported as of the basic form, the one its first bytes allow.
  const codec::Form form = decoder.form().value_or(codec::Form::basic);
  r.form = form;
  const std::optional<codec::Header>& h = decoder.header();
  if (!h) return r;
  r.body_length = h->body_length;
  r.checksum = h->checksum;
  if (form == codec::Form::extended) {
    r.param1 = h->param1;
    r.param2 = h->param2;
  }
  if (g.beyond_end || decoder.verdict() == codec::Verdict::incomplete) return r;
  r.computed = decoder.computed();
  r.verdict = decoder.verdict();
  r.trailing = size ? *size - g.formats->of(form).header_size - h->body_length : decoder.trailing();
  return r;
}

// Reads the header and the body from `in` under every key set, and reports. `size` is the
// file's size when it is a regular file, and empty for a stream, which is read to its end.
// `in_place`: a checking pass may take what the page cache holds without copying it.
// `check`: every byte read goes to it as well, so that a regular file is read to its end.
Report examine(Report r, platform::File& in, std::optional<std::uint64_t> size,
               std::span<const Network> networks, const Sink* restore, platform::Status* output,
               bool in_place, trust::SignatureCheck* check) {
  // Content is restored under one key set.
  if (restore != nullptr) networks = networks.first(1);
  // Without a sink the body is only checked, never unscrambled.
  const codec::Pass pass = restore != nullptr ? codec::Pass::restore : codec::Pass::check;
  std::vector<Reading> readings;
  readings.reserve(networks.size());
  for (const Network& n : networks) readings.emplace_back(n.formats, pass);
  platform::Status sink_failed;
  const platform::TransferPlan plan{.offset = size ? std::optional<std::uint64_t>(0) : std::nullopt,
                                    .expected = size.value_or(UINT64_MAX),
                                    .pieces_read_only = in_place && restore == nullptr};
  auto give = [&](std::span<const std::uint8_t> restored) {
    if (restore == nullptr || restored.empty() || !sink_failed.ok()) return;
    sink_failed = (*restore)(restored);
  };
  std::uint64_t moved = 0;
  bool decoding = true;
  const platform::Status st = platform::transfer(
      in, plan,
      [&](std::span<std::uint8_t> piece) {
        if (check != nullptr) check->update(piece);  // as read, before it is restored in place
        if (!decoding) return platform::ok_status();
        bool all_stopped = true;
        for (Reading& g : readings) {
          if (g.stopped) continue;
          const codec::FileDecoder::Taken t = g.decoder.update(piece);
          const std::optional<codec::Header>& h = g.decoder.header();
          if (size && h) {
            // A regular file is read to the end of its body, its size telling the rest; a length
            // beyond its end costs nothing: no more of it is read, and nothing is restored.
            g.beyond_end = h->body_length + g.header_size() > *size;
            g.stopped = g.beyond_end;
          }
          if (!g.stopped) {
            give(t.held);
            give(t.body);
            g.stopped = size && h && g.decoder.body_remaining() == 0;
          }
          all_stopped = all_stopped && g.stopped;
        }
        if (!sink_failed.ok()) return sink_failed;
        if (!all_stopped) return platform::ok_status();
        // What the decoders need no more of is read on only for the signature.
        decoding = false;
        return check != nullptr ? platform::ok_status() : platform::stop_transfer();
      },
      &moved);
  if (!sink_failed.ok()) {
    if (output != nullptr) *output = sink_failed;
    return r;
  }
  if (!st.ok()) return unreadable(r, st);
  for (Reading& g : readings) {
    if (g.beyond_end) continue;
    // The input has ended; a header completed only now may still lie beyond the end.
    const codec::FileDecoder::Taken t = g.decoder.finish();
    if (size && g.decoder.header()) {
      g.beyond_end = g.decoder.header()->body_length + g.header_size() > *size;
    }
    if (!g.beyond_end) give(t.held);
    if (!sink_failed.ok()) {
      if (output != nullptr) *output = sink_failed;
      return r;
    }
  }
  for (std::size_t i = 0; i < readings.size(); ++i) {
    Report got = report_of(r, readings[i], size);
    if (got.verdict == codec::Verdict::ok) {
      got.keys = static_cast<int>(i);
      return got;
    }
  }
  return report_of(std::move(r), readings[0], size);
}

}  // namespace

Report inspect(const std::string& file, std::span<const Network> networks, const Sink* restore,
               platform::Status* output, const trust::Keys* keys) {
  Report r;
  r.file = file;
  if (keys != nullptr) r.signature = Signed::unknown;
  platform::File in;
  if (file == "-") {
    if (platform::Status st = platform::open_standard_input(&in); !st.ok())
      return unreadable(r, st);
    Report got = examine(std::move(r), in, std::nullopt, networks, restore, output, false, nullptr);
    if (keys != nullptr && got.verdict) {
      trust::SignatureCheck check(*keys);
      check.refuse_unnamed();
      note_signature(&got, check);
    }
    return got;
  }
  platform::FileInfo info;
  if (platform::Status st = platform::open_input(file, &in, &info); !st.ok()) {
    return unreadable(r, st);
  }
  // The signature's name is looked for beside the name given.
  std::string dir_path, name;
  platform::Directory dir;
  const bool beside = keys != nullptr && platform::split_path(file, &dir_path, &name).ok() &&
                      platform::open_directory(dir_path, &dir).ok();
  // One check per pass: a second pass hashes anew.
  auto pass = [&](Report start, bool in_place) {
    std::optional<trust::SignatureCheck> check;
    bool hashing = false;
    if (keys != nullptr) {
      check.emplace(*keys);
      hashing = beside && check->begin(dir, name, info.size);
    }
    Report got = examine(std::move(start), in, info.size, networks, restore, output, in_place,
                         hashing ? &*check : nullptr);
    if (check && got.verdict) {
      if (!beside) {
        got.signature = Signed::invalid;
        got.signature_reason = trust::refusal_name(trust::Refusal::unreadable);
        got.signature_detail = "signature unreadable: its directory cannot be opened";
      } else {
        if (hashing) check->finish();
        note_signature(&got, *check);
      }
    }
    return got;
  };
  Report first = pass(r, true);
  if (first.error.op != platform::Op::changed) return first;
  // Cut short while it was taken in place: what was taken is void. Read, it ends as any file
  // that shrinks while it is read.
  return pass(std::move(r), false);
}

Glance glance(const std::string& file, std::span<const Network> networks) {
  Glance g;
  if (file == "-") {
    g.extended = true;
    return g;
  }
  platform::File in;
  platform::FileInfo info;
  if (!platform::open_input(file, &in, &info).ok()) return g;
  std::array<std::uint8_t, codec::EXTENDED_HEADER_SIZE> head{};
  std::size_t got = 0;
  if (!platform::read_full(in, head, &got).ok()) return g;
  for (const Network& n : networks) {
    std::array<std::uint8_t, codec::EXTENDED_HEADER_SIZE> bytes = head;
    codec::FileDecoder decoder(n.formats, std::nullopt, codec::Pass::check);
    decoder.update(std::span(bytes).first(got));
    if (got < bytes.size()) decoder.finish();
    const std::optional<codec::Header>& h = decoder.header();
    if (!h) continue;
    g.extended = decoder.form() == codec::Form::extended;
    g.body_length = h->body_length;
    const std::uint64_t used = n.formats.of(*decoder.form()).header_size + h->body_length;
    if (info.size >= used) g.trailing = info.size - used;
    if (g.extended) break;
  }
  return g;
}

const char* form_name(std::optional<codec::Form> form) {
  if (!form) return "-";
  return *form == codec::Form::extended ? "extended" : "basic";
}

const char* signed_name(Signed s) {
  switch (s) {
    case Signed::valid:
      return "valid";
    case Signed::missing:
      return "missing";
    case Signed::invalid:
      return "invalid";
    case Signed::not_asked:
    case Signed::unknown:
      break;
  }
  return "-";
}

const char* verdict_name(std::optional<codec::Verdict> verdict) {
  if (!verdict) return "unreadable";
  switch (*verdict) {
    case codec::Verdict::ok:
      return "ok";
    case codec::Verdict::damaged:
      return "damaged";
    case codec::Verdict::incomplete:
      break;
  }
  return "incomplete";
}

}  // namespace upd::flows
