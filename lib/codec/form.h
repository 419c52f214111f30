// The two forms of a wrapped file with the keys of one network: what a reader or a writer of
// either form needs, built once, so that no program handles keys or header layouts itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "codec/header.h"
#include "codec/scramble.h"

namespace upd::codec {

enum class Form { basic, extended };

// A network's keys: the basic pair, the extended pair and the tag constant, none empty.
struct KeySet {
  Key key_a, key_b;    // basic form
  Key xkey_1, xkey_2;  // extended form: the tag and the body
  Key xtag;            // shorter than the tag field
};

// One form with its keys.
struct FormCodec {
  Form form = Form::basic;
  std::size_t header_size = UPDATE_HEADER_SIZE;
  KeyStream body;  // the key stream of the body
  // Extended form: the tag field as written, and how many of its first bytes mark the form (the
  // tag constant and its terminating zero, scrambled); 0 for the basic form.
  std::array<std::uint8_t, TAG_SIZE> tag{};
  std::size_t mark_size = 0;

  std::span<const std::uint8_t> mark() const { return std::span(tag).first(mark_size); }
};

// Builds one form, in the object itself: nothing is allocated, and a form of constant keys is a
// constant.
constexpr FormCodec make_form(Form form, const KeySet& keys) {
  FormCodec f;
  f.form = form;
  if (form == Form::extended) {
    f.header_size = EXTENDED_HEADER_SIZE;
    f.body = make_key_stream(keys.xkey_1, keys.xkey_2);
    f.tag = make_tag(keys.xtag, keys.xkey_1);
    f.mark_size = keys.xtag.size() + 1;
  } else {
    f.body = make_key_stream(keys.key_a, keys.key_b);
  }
  return f;
}

// Both forms of one key set.
struct Formats {
  FormCodec basic, extended;
  const FormCodec& of(Form f) const { return f == Form::extended ? extended : basic; }
};

constexpr Formats make_formats(const KeySet& keys) {
  return {make_form(Form::basic, keys), make_form(Form::extended, keys)};
}

// The fields either header holds; the numbers belong to the extended form and are 0 otherwise.
struct Header {
  Form form = Form::basic;
  std::uint32_t body_length = 0;
  std::uint16_t checksum = 0;
  std::int16_t param1 = 0;
  std::int16_t param2 = 0;
};

enum class Detected { basic, extended, undecided, wrong_form };

// The form of a file as its first bytes, `head`, show it: the one rule of every reader, for a
// whole file and for a stream. `mark`: the extended form's mark; `asked`: the form expected, or
// nullopt to tell it from the bytes; `ended`: the file ends with `head`.
// - Basic asked: basic.
// - `head` begins with the whole mark: extended.
// - A byte of `head` differs from the mark: basic when telling, wrong_form when extended was
//   asked (whatever else is wrong, such as the file's length).
// - `head` is a proper beginning of the mark, or empty: undecided while more may follow. Once the
//   file has ended, it is basic when telling (the bytes are not the mark), and extended when
//   asked (a short extended header).
Detected detect_form(std::span<const std::uint8_t> mark, std::optional<Form> asked,
                     std::span<const std::uint8_t> head, bool ended);

// The header of `form` read from `head`, which holds at least its header's size in bytes. The
// tag field is not checked here: detect_form tells the forms apart.
Header parse_header(Form form, std::span<const std::uint8_t> head);

// Writes the header `h` of `form` (its tag included) to the start of `out`, which has room for
// form.header_size bytes; returns that size.
std::size_t write_header(const FormCodec& form, const Header& h, std::span<std::uint8_t> out);

}  // namespace upd::codec
