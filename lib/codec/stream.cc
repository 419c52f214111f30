// The encoder and the decoders.
#include "codec/stream.h"

#include <algorithm>

#include "codec/crc.h"
#include "codec/stream_crc.h"

namespace upd::codec {

// Encodes and decodes a body piece by piece with a running checksum. Encoder checksums the plain
// bytes before scrambling them in place, and its header is taken after the last piece, when length
// and checksum are final. Decoder handles a body whose header is known. FileDecoder starts from
// raw file bytes: it gathers the header, settles the form, then passes the rest to a Decoder. The
// form descriptions are held by pointer and must stay alive while in use.
Encoder::Encoder(const FormCodec& form, std::int16_t param1, std::int16_t param2)
    : form_(&form), param1_(param1), param2_(param2) {}

bool Encoder::update(std::span<std::uint8_t> piece) {
  // Subtracting from the limit avoids overflow in the sum. A refused piece is left unscrambled and
  // uncounted, so the state stays as it was.
  if (piece.size() > MAX_BODY_LENGTH - length_) return false;
  crc_.update(piece);
  scramble_body(form_->body, length_, piece);
  length_ += piece.size();
  return true;
}

std::span<const std::uint8_t> Encoder::header() {
  const Header h{form_->form, static_cast<std::uint32_t>(length_), crc_.value(), param1_, param2_};
  return std::span(header_).first(write_header(*form_, h, header_));
}

void Encoder::reset() {
  length_ = 0;
  crc_.reset();
}

Decoder::Decoder(const FormCodec& form, const Header& header, Pass pass)
    : form_(&form), header_(header), pass_(pass) {}

std::size_t Decoder::update(std::span<std::uint8_t> piece) {
  // With 10 bytes remaining and a 16-byte piece, n is 10; the other 6 are left untouched for the
  // caller.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), remaining()));
  const std::span<std::uint8_t> body = piece.first(n);
  if (pass_ == Pass::restore) scramble_body(form_->body, done_, body);
  crc_.update(body);
  done_ += n;
  return n;
}

// Unscrambles whatever pass_ is, so computed() fits it only under Pass::restore. `in` must hold n
// bytes and not overlap `out`.
std::size_t Decoder::restore(const std::uint8_t* in, std::span<std::uint8_t> out) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining()));
  const std::span<std::uint8_t> body = out.first(n);
  scramble_body_copy(form_->body, done_, in, body);
  crc_.update(body);
  done_ += n;
  return n;
}

std::size_t Decoder::check(std::span<const std::uint8_t> piece) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), remaining()));
  crc_.update(piece.first(n));
  done_ += n;
  return n;
}

std::uint16_t Decoder::computed() const {
  if (pass_ == Pass::restore) return crc_.value();
  // CRC is linear over XOR: the checksum of the scrambled bytes differs from that of the plain
  // ones by the key stream's share. That share is taken for the full body length, so the result
  // holds only once the whole body is in.
  return static_cast<std::uint16_t>(crc_.value() ^
                                    key_stream_crc(form_->body, header_.body_length));
}

Verdict Decoder::verdict() const {
  if (remaining() != 0) return Verdict::incomplete;
  return computed() == header_.checksum ? Verdict::ok : Verdict::damaged;
}

FileDecoder::FileDecoder(const Formats& formats, std::optional<Form> form, Pass pass)
    : formats_(&formats), given_(form), pass_(pass), form_(form) {}

void FileDecoder::reset() {
  form_ = given_;
  have_ = 0;
  header_.reset();
  decoder_.reset();
  wrong_form_ = false;
  trailing_ = 0;
}

bool FileDecoder::gather(std::span<const std::uint8_t> piece, std::size_t* at) {
  while (*at < piece.size()) {
    // Until the form is known, as many bytes as its mark needs; then its header's size.
    const std::size_t want =
        form_ ? formats_->of(*form_).header_size : formats_->extended.mark_size;
    const std::size_t take = std::min(want - have_, piece.size() - *at);
    std::copy_n(piece.begin() + static_cast<std::ptrdiff_t>(*at), take, gathered_.begin() + have_);
    have_ += take;
    *at += take;
    const std::span<const std::uint8_t> head(gathered_.data(), have_);
    // A form given as extended is still checked against the mark; a given basic form skips
    // detection.
    if (!form_ || *form_ == Form::extended) {
      const Detected d = detect_form(formats_->extended.mark(), given_, head, false);
      if (d == Detected::undecided) continue;
      if (d == Detected::wrong_form) {
        wrong_form_ = true;
        return false;
      }
      form_ = d == Detected::extended ? Form::extended : Form::basic;
    }
    if (have_ >= formats_->of(*form_).header_size) return true;
  }
  return false;
}

// The header is complete: the decoder starts, with the bytes gathered behind the header.
FileDecoder::Taken FileDecoder::after_header() {
  const FormCodec& layout = formats_->of(*form_);
  header_ = parse_header(layout.form, std::span(gathered_.data(), have_));
  decoder_.emplace(layout, *header_, pass_);
  Taken t;
  // If settling the form took more bytes than the header has, the surplus is already body and must
  // go through the decoder before the rest of the piece.
  const std::span<std::uint8_t> extra(gathered_.data() + layout.header_size,
                                      have_ - layout.header_size);
  const std::size_t n = decoder_->update(extra);
  t.held = extra.first(n);
  trailing_ += extra.size() - n;
  return t;
}

FileDecoder::Taken FileDecoder::update(std::span<std::uint8_t> piece) {
  if (wrong_form_) return {};
  Taken t;
  std::size_t at = 0;
  if (!header_) {
    if (!gather(piece, &at)) return t;
    t = after_header();
  }
  const std::span<std::uint8_t> rest = piece.subspan(at);
  const std::size_t n = decoder_->update(rest);
  t.body = rest.first(n);
  trailing_ += rest.size() - n;
  return t;
}

FileDecoder::Taken FileDecoder::finish() {
  // An empty form_ means given_ was empty as well, so only a still undecided form is settled here,
  // with the last argument now true.
  if (header_ || wrong_form_ || form_) return {};
  const std::span<const std::uint8_t> head(gathered_.data(), have_);
  form_ = detect_form(formats_->extended.mark(), given_, head, true) == Detected::extended
              ? Form::extended
              : Form::basic;
  if (have_ < formats_->of(*form_).header_size) return {};
  return after_header();
}

void FileDecoder::rebind(const Formats& formats) {
  formats_ = &formats;
  if (decoder_) decoder_->rebind(formats.of(*form_));
}

Verdict FileDecoder::verdict() const {
  return decoder_ ? decoder_->verdict() : Verdict::incomplete;
}

std::optional<std::uint16_t> FileDecoder::computed() const {
  if (!decoder_ || decoder_->remaining() != 0) return std::nullopt;
  return decoder_->computed();
}

// Also 0 before the header is complete, so 0 alone does not mean a finished body.
std::uint64_t FileDecoder::body_remaining() const { return decoder_ ? decoder_->remaining() : 0; }

}  // namespace upd::codec
