// The two forms of a wrapped file with the keys of one network: what a reader or a writer of
// either form needs, built once, so that no program handles keys or header layouts itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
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
};

// The key streams' memory comes from `memory` (by default the heap), so that a caller can build a
// form without allocating.
FormCodec make_form(Form form, const KeySet& keys,
                    std::pmr::memory_resource* memory = std::pmr::get_default_resource());

// Both forms of one key set.
struct Formats {
  FormCodec basic, extended;
  const FormCodec& of(Form f) const { return f == Form::extended ? extended : basic; }
};

Formats make_formats(const KeySet& keys,
                     std::pmr::memory_resource* memory = std::pmr::get_default_resource());

// Room for the key streams of both forms of any key set within the lengths allowed, for a
// monotonic buffer that builds them without the heap.
inline constexpr std::size_t FORMATS_MEMORY = 1024;

// The fields either header holds; the numbers belong to the extended form and are 0 otherwise.
struct Header {
  Form form = Form::basic;
  std::uint32_t body_length = 0;
  std::uint16_t checksum = 0;
  std::int16_t param1 = 0;
  std::int16_t param2 = 0;
};

enum class Detected { basic, extended, undecided };

// The form the first bytes of a file, `head`, show: extended when they begin with the extended
// form's mark, basic when they differ from it, undecided while `head` is a proper beginning of the
// mark. A file that ends undecided is basic.
Detected detect_form(const Formats& formats, std::span<const std::uint8_t> head);

// The header of `form` read from `head`, which holds at least form.header_size bytes. The tag
// field is not checked here: detect_form tells the forms apart.
Header parse_header(const FormCodec& form, std::span<const std::uint8_t> head);

// Writes the header `h` of `form` (its tag included) to the start of `out`, which has room for
// form.header_size bytes; returns that size.
std::size_t write_header(const FormCodec& form, const Header& h, std::span<std::uint8_t> out);

}  // namespace upd::codec
