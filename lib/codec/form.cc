// The forms told apart, and their headers.
#include "codec/form.h"

#include <algorithm>

namespace upd::codec {

Detected detect_form(std::span<const std::uint8_t> mark, std::optional<Form> asked,
                     std::span<const std::uint8_t> head, bool ended) {
  if (asked == Form::basic) return Detected::basic;
  // Only the length both have in common is compared, so an empty `head` counts as equal and goes
  // on to the `ended` test. With a 5-byte mark and 3 matching bytes, n is 3: undecided, until the
  // file ends there.
  const std::size_t n = std::min(head.size(), mark.size());
  if (!std::equal(head.begin(), head.begin() + n, mark.begin())) {
    return asked ? Detected::wrong_form : Detected::basic;
  }
  // An empty mark would match here at once, so `mark` has to come from the extended FormCodec; a
  // basic one has mark_size 0.
  if (n == mark.size()) return Detected::extended;
  if (!ended) return Detected::undecided;
  return asked ? Detected::extended : Detected::basic;
}

Header parse_header(Form form, std::span<const std::uint8_t> head) {
  Header h;
  h.form = form;
  if (form == Form::extended) {
    // first<>() does not check the length, and detect_form can answer extended for a head that
    // ended early, so callers compare the size with header_size beforehand.
    const ExtendedHeader x = decode_extended_header(head.first<EXTENDED_HEADER_SIZE>());
    h.body_length = x.body_length;
    h.checksum = x.checksum;
    h.param1 = x.param1;
    h.param2 = x.param2;
  } else {
    const UpdateHeader b = decode_update_header(head.first<UPDATE_HEADER_SIZE>());
    h.body_length = b.body_length;
    h.checksum = b.checksum;
  }
  return h;
}

std::size_t write_header(const FormCodec& form, const Header& h, std::span<std::uint8_t> out) {
  // The layout follows `form.form`; `h.form` is not consulted.
  if (form.form == Form::extended) {
    ExtendedHeader x;
    x.tag = form.tag;
    x.body_length = h.body_length;
    x.checksum = h.checksum;
    x.param1 = h.param1;
    x.param2 = h.param2;
    const auto bytes = encode_header(x);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return bytes.size();
  }
  // param1 and param2 have no place in the basic layout and are dropped.
  const auto bytes = encode_header(UpdateHeader{h.body_length, h.checksum});
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return bytes.size();
}

}  // namespace upd::codec
