// Wrapping and restoring in pieces of any size: the encoder and the decoders that every program
// and the library drive, over byte buffers only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "codec/crc.h"
#include "codec/form.h"

namespace upd::codec {

// Wraps plain content fed in pieces: each piece is checksummed and scrambled in place into the
// next bytes of the body. The header comes last, for the caller to place before the body.
class Encoder {
 public:
  explicit Encoder(const FormCodec& form, std::int16_t param1 = 0, std::int16_t param2 = 0);

  // False, with `piece` left as it is, when the body would grow past MAX_BODY_LENGTH.
  bool update(std::span<std::uint8_t> piece);
  std::uint64_t length() const { return length_; }
  // The header of the content taken so far.
  std::span<const std::uint8_t> header();
  // Starts the next file, with the same form and numbers.
  void reset();
  // Takes its form from `form` from now on: a copy's own copy of the same form.
  void rebind(const FormCodec& form) { form_ = &form; }

 private:
  const FormCodec* form_;
  std::int16_t param1_, param2_;
  std::uint64_t length_ = 0;
  CrcStream crc_;
  std::array<std::uint8_t, EXTENDED_HEADER_SIZE> header_{};
};

enum class Verdict { ok, damaged, incomplete };

// How a body is taken: restored (unscrambled in place, then checksummed), or only checked (the
// checksum of the bytes as they lie, set right with the key stream's at the end: the checksum is
// linear, so that equals the plain content's, and nothing is written).
enum class Pass { restore, check };

// A body fed in pieces, given its header.
class Decoder {
 public:
  Decoder(const FormCodec& form, const Header& header, Pass pass = Pass::restore);

  // Takes the body bytes at the front of `piece`, no more than remaining(), restoring them in
  // place in a restoring pass; returns how many it took.
  std::size_t update(std::span<std::uint8_t> piece);
  // The same for a checking pass, over bytes that stay as they are.
  std::size_t check(std::span<const std::uint8_t> piece);
  // The same for a restoring pass, from `in` into `out` (not overlapping): the body bytes at the
  // front of `in`, no more than remaining() or out.size(), restored into `out`.
  std::size_t restore(const std::uint8_t* in, std::span<std::uint8_t> out);
  std::uint64_t remaining() const { return header_.body_length - done_; }
  // The checksum of the restored content, once it is complete.
  std::uint16_t computed() const;
  // ok or damaged once the body is complete; incomplete before.
  Verdict verdict() const;
  // Takes its form from `form` from now on: a copy's own copy of the same form.
  void rebind(const FormCodec& form) { form_ = &form; }

 private:
  const FormCodec* form_;
  Header header_;
  Pass pass_;
  std::uint64_t done_ = 0;
  CrcStream crc_;
};

// A whole wrapped file fed in pieces of any size from its first byte: the header is gathered and
// its form told from its first bytes (or taken as given), the body goes through a Decoder, and the
// bytes behind the body are counted.
class FileDecoder {
 public:
  // What one piece gave: first body bytes held from an earlier piece (taken while the form was
  // undecided, they turned out to be body), then the body bytes inside the piece itself, restored
  // in place in a restoring pass. Everything else in the piece was header or trailing bytes.
  struct Taken {
    std::span<const std::uint8_t> held;
    std::span<std::uint8_t> body;
  };

  // `form`: the form expected, or nullopt to tell it from the bytes.
  FileDecoder(const Formats& formats, std::optional<Form> form, Pass pass = Pass::restore);

  Taken update(std::span<std::uint8_t> piece);
  // Once the header is complete, in a restoring pass: the body bytes at the front of `in`, no
  // more than body_remaining() or out.size(), restored into `out` (not overlapping); returns how
  // many. Bytes behind the body are left to the caller.
  std::size_t restore_body(const std::uint8_t* in, std::span<std::uint8_t> out) {
    return decoder_->restore(in, out);
  }
  // The input has ended: a form still undecided is decided (basic, as detect_form says), and the
  // body bytes held for it are given. Later calls give nothing.
  Taken finish();

  // The form, once known; the header, once complete.
  std::optional<Form> form() const { return form_; }
  const std::optional<Header>& header() const { return header_; }
  // The extended form was expected, and the first bytes are not its mark: nothing more is taken.
  bool wrong_form() const { return wrong_form_; }
  // incomplete until the header and the whole body have been taken.
  Verdict verdict() const;
  std::optional<std::uint16_t> computed() const;
  std::uint64_t trailing() const { return trailing_; }
  std::uint64_t body_remaining() const;
  // Starts the next file, with the same formats, form and pass.
  void reset();
  // Takes its forms from `formats` from now on: a copy's own copy of the same forms.
  void rebind(const Formats& formats);

 private:
  // Gathers header bytes from `piece` (from `*at` on); true once the header is complete.
  bool gather(std::span<const std::uint8_t> piece, std::size_t* at);
  Taken after_header();

  const Formats* formats_;
  std::optional<Form> given_;
  Pass pass_;
  std::optional<Form> form_;
  std::array<std::uint8_t, EXTENDED_HEADER_SIZE> gathered_{};
  std::size_t have_ = 0;
  std::optional<Header> header_;
  std::optional<Decoder> decoder_;
  bool wrong_form_ = false;
  std::uint64_t trailing_ = 0;
};

}  // namespace upd::codec
