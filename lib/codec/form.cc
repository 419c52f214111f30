// The two forms built from a key set, their detection and their headers.
#include "codec/form.h"

#include <algorithm>

namespace upd::codec {

FormCodec make_form(Form form, const KeySet& keys, std::pmr::memory_resource* memory) {
  FormCodec f;
  f.form = form;
  if (form == Form::extended) {
    f.header_size = EXTENDED_HEADER_SIZE;
    f.body = make_key_stream(keys.xkey_1, keys.xkey_2, memory);
    f.tag = make_tag(keys.xtag, keys.xkey_1);
    f.mark_size = keys.xtag.size() + 1;
  } else {
    f.body = make_key_stream(keys.key_a, keys.key_b, memory);
  }
  return f;
}

Formats make_formats(const KeySet& keys, std::pmr::memory_resource* memory) {
  return {make_form(Form::basic, keys, memory), make_form(Form::extended, keys, memory)};
}

Detected detect_form(const Formats& formats, std::span<const std::uint8_t> head) {
  const FormCodec& x = formats.extended;
  const std::size_t n = std::min(head.size(), x.mark_size);
  if (!std::equal(head.begin(), head.begin() + n, x.tag.begin())) return Detected::basic;
  return n == x.mark_size ? Detected::extended : Detected::undecided;
}

Header parse_header(const FormCodec& form, std::span<const std::uint8_t> head) {
  Header h;
  h.form = form.form;
  if (form.form == Form::extended) {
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
  const auto bytes = encode_header(UpdateHeader{h.body_length, h.checksum});
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return bytes.size();
}

}  // namespace upd::codec
