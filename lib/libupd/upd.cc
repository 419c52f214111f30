// The C API over the codec: argument checks, the state objects, and the error codes at the
// boundary. Built without exceptions and without the C++ runtime: the library needs only libc, so
// nothing here allocates but through malloc, and no static needs a guard.
#include "upd/upd.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "codec/crc.h"
#include "codec/form.h"
#include "codec/key_file.h"
#include "codec/stream.h"
#include "generated/build_keys.h"

namespace {

using namespace upd;

static_assert(codec::UPDATE_HEADER_SIZE == UPD_BASIC_HEADER_SIZE);
static_assert(codec::EXTENDED_HEADER_SIZE == UPD_EXTENDED_HEADER_SIZE);
static_assert(codec::MAX_BODY_LENGTH == UPD_MAX_BODY_LENGTH);

// Pieces small enough to stay in cache between the copy and the codec's pass over them.
constexpr std::size_t BLOCK = 128 << 10;

template <std::size_t N>
constexpr void copy_key(std::uint8_t (&to)[N], const std::array<std::uint8_t, N>& from) {
  std::copy(from.begin(), from.end(), to);
}

constexpr upd_keys builtin() {
  upd_keys k{};
  k.size = sizeof(upd_keys);
  copy_key(k.key_a, keys::KEY_A);
  copy_key(k.key_b, keys::KEY_B);
  copy_key(k.xkey_1, keys::XKEY_1);
  copy_key(k.xkey_2, keys::XKEY_2);
  copy_key(k.xtag, keys::XTAG);
  return k;
}

constexpr upd_keys BUILTIN = builtin();

template <std::size_t N>
constexpr codec::Key key(const std::uint8_t (&k)[N]) {
  return codec::Key(k, N);
}

// The codec's view of a key set; its spans point into `k`.
constexpr codec::KeySet key_set(const upd_keys& k) {
  return {key(k.key_a), key(k.key_b), key(k.xkey_1), key(k.xkey_2), key(k.xtag)};
}

// The built-in set's forms, made at compile time: a call with the built-in keys builds nothing.
constexpr codec::Formats BUILTIN_FORMATS = codec::make_formats(key_set(BUILTIN));

template <std::size_t N>
bool has_zero(const std::uint8_t (&k)[N]) {
  return std::find(k, k + N, 0) != k + N;
}

// A call's key set: the built-in one, or a copy of the caller's, checked.
struct Keys {
  upd_keys copy;
  bool builtin;
};

int take_keys(const upd_keys* given, Keys* keys) {
  keys->builtin = given == nullptr;
  if (given == nullptr) {
    keys->copy = BUILTIN;
    return UPD_OK;
  }
  if (given->size < offsetof(upd_keys, xtag) + sizeof(given->xtag)) return UPD_ERROR_KEYS;
  if (has_zero(given->key_a) || has_zero(given->key_b) || has_zero(given->xkey_1) ||
      has_zero(given->xkey_2) || has_zero(given->xtag)) {
    return UPD_ERROR_KEYS;
  }
  std::memcpy(&keys->copy, given, offsetof(upd_keys, xtag) + sizeof(given->xtag));
  keys->copy.size = sizeof(upd_keys);
  return UPD_OK;
}

bool valid_form(int form) {
  return form == UPD_FORM_UNKNOWN || form == UPD_FORM_BASIC || form == UPD_FORM_EXTENDED;
}

bool writable_form(int form, std::int16_t param1, std::int16_t param2) {
  return form == UPD_FORM_EXTENDED || (form == UPD_FORM_BASIC && param1 == 0 && param2 == 0);
}

std::optional<codec::Form> form_of(int form) {
  if (form == UPD_FORM_BASIC) return codec::Form::basic;
  if (form == UPD_FORM_EXTENDED) return codec::Form::extended;
  return std::nullopt;
}

int form_code(codec::Form form) {
  return form == codec::Form::extended ? UPD_FORM_EXTENDED : UPD_FORM_BASIC;
}

std::size_t header_size(codec::Form form) {
  return form == codec::Form::extended ? codec::EXTENDED_HEADER_SIZE : codec::UPDATE_HEADER_SIZE;
}

// A body this short, read with a caller's keys, is unscrambled with the keys themselves: building
// the key stream would cost more than the whole call.
constexpr std::size_t SHORT_BODY = 128;
// A body this short is checked by restoring it piece by piece on the stack, which costs less
// than the key stream's checksum that checking it as it lies needs.
constexpr std::size_t CHECKED_BY_RESTORING = 16 << 10;

// The two keys of a form's body.
std::pair<codec::Key, codec::Key> body_keys(const upd_keys& k, codec::Form form) {
  if (form == codec::Form::extended) return {key(k.xkey_1), key(k.xkey_2)};
  return {key(k.key_a), key(k.key_b)};
}

// The one form a one-shot call needs: the built-in set's, or one built here from the caller's.
class OneForm {
 public:
  const codec::FormCodec& of(const Keys& k, codec::Form form) {
    if (k.builtin) return BUILTIN_FORMATS.of(form);
    built_.emplace(codec::make_form(form, key_set(k.copy)));
    return *built_;
  }

 private:
  std::optional<codec::FormCodec> built_;
};

upd_info blank_info() {
  upd_info i{};
  i.size = sizeof(upd_info);
  return i;
}

// What a file decoder knows of the header so far.
upd_info info_of(const codec::FileDecoder& d) {
  upd_info i = blank_info();
  if (!d.form()) return i;
  i.form = form_code(*d.form());
  i.header_size = static_cast<std::uint32_t>(header_size(*d.form()));
  if (const std::optional<codec::Header>& h = d.header()) {
    i.body_length = h->body_length;
    i.checksum = h->checksum;
    i.param1 = h->param1;
    i.param2 = h->param2;
  }
  return i;
}

// Copies `from` to a caller's struct that carries its own size.
void put_info(upd_info* to, const upd_info& from) {
  if (to == nullptr) return;
  const std::uint32_t size = to->size;
  *to = from;
  to->size = size;
}

bool info_ok(const upd_info* info) { return info == nullptr || info->size >= sizeof(upd_info); }

// Reads the header from the first `size` bytes of a file, all of it when `whole`, as upd_inspect
// and upd_verify describe.
int parse(const Keys& k, int form, const std::uint8_t* data, std::size_t size, bool whole,
          upd_info* info, codec::Header* header) {
  *info = blank_info();
  const std::span<const std::uint8_t> head(data, size);
  const std::optional<codec::Form> asked = form_of(form);
  codec::Detected seen = codec::Detected::basic;
  if (asked != codec::Form::basic) {
    std::span<const std::uint8_t> mark = BUILTIN_FORMATS.extended.mark();
    std::array<std::uint8_t, codec::TAG_SIZE> tag;
    if (!k.builtin) {
      tag = codec::make_tag(key(k.copy.xtag), key(k.copy.xkey_1));
      mark = std::span(tag).first(sizeof k.copy.xtag + 1);
    }
    seen = codec::detect_form(mark, asked, head, whole);
  }
  // Undecided: the bytes agree with the mark and there may be more; only a form asked is known.
  if (seen == codec::Detected::undecided && !asked) return UPD_ERROR_TRUNCATED;
  const codec::Form f = seen == codec::Detected::basic ? codec::Form::basic : codec::Form::extended;
  info->form = form_code(f);
  info->header_size = static_cast<std::uint32_t>(header_size(f));
  if (seen == codec::Detected::wrong_form) return UPD_ERROR_FORM;
  if (size < header_size(f)) return UPD_ERROR_TRUNCATED;
  const codec::Header h = codec::parse_header(f, head);
  info->body_length = h.body_length;
  info->checksum = h.checksum;
  info->param1 = h.param1;
  info->param2 = h.param2;
  if (header != nullptr) *header = h;
  return UPD_OK;
}

// The header of a whole file in memory, given to the caller's `info` (may be NULL), and whether
// its body is all there.
int whole_file(const Keys& k, int form, const void* data, std::size_t size, upd_info* info,
               codec::Header* header) {
  upd_info found;
  const int st = parse(k, form, static_cast<const std::uint8_t*>(data), size, true, &found, header);
  put_info(info, found);
  if (st != UPD_OK) return st;
  return size - found.header_size < found.body_length ? UPD_ERROR_TRUNCATED : UPD_OK;
}

// Copies `n` bytes from `in` to `out` (which may be `in`) one block at a time, handing each block
// to `pass` while it is in cache.
template <typename Pass>
void through_blocks(const std::uint8_t* in, std::size_t n, std::uint8_t* out, Pass pass) {
  for (std::size_t at = 0; at < n;) {
    const std::span<std::uint8_t> block(out + at, std::min(BLOCK, n - at));
    if (out != in) std::memcpy(block.data(), in + at, block.size());
    pass(block);
    at += block.size();
  }
}

const std::uint8_t* bytes(const void* p) { return static_cast<const std::uint8_t*>(p); }
std::uint8_t* bytes(void* p) { return static_cast<std::uint8_t*>(p); }

// Whether `memory` can hold a T: big enough and aligned.
template <typename T>
bool fits(const void* memory, std::size_t memory_size) {
  return memory != nullptr && memory_size >= sizeof(T) &&
         reinterpret_cast<std::uintptr_t>(memory) % alignof(T) == 0;
}

// Whether a caller built against header `version` may use this library, and whether its state
// objects then give the signals of 1.1.
int check_version(std::uint32_t version) {
  const bool ok = version / 10000 == UPD_VERSION_MAJOR && version / 100 <= UPD_VERSION_NUMBER / 100;
  return ok ? UPD_OK : UPD_ERROR_VERSION;
}

constexpr std::uint32_t VERSION_1_0 = 10000;
constexpr std::uint32_t VERSION_1_1 = 10100;

}  // namespace

struct upd_restorer {
  upd_restorer(const Keys& k, int form, std::uint32_t max, std::uint32_t version, bool owned)
      : owned(owned),
        signals(version >= VERSION_1_1),
        own(k.builtin ? codec::Formats{} : codec::make_formats(key_set(k.copy))),
        formats(k.builtin ? &BUILTIN_FORMATS : &own),
        max_body_length(max == 0 ? UPD_MAX_BODY_LENGTH : max),
        decoder(*formats, form_of(form)) {}

  // A copy of `from` that refers to its own forms, not to those of `from`.
  upd_restorer(const upd_restorer& from, bool owned)
      : owned(owned),
        signals(from.signals),
        own(from.own),
        formats(from.formats == &from.own ? &own : from.formats),
        max_body_length(from.max_body_length),
        decoder(from.decoder),
        pending(from.pending),
        pending_size(from.pending_size),
        error(from.error),
        ended(from.ended),
        finished(from.finished) {
    decoder.rebind(*formats);
  }
  upd_restorer& operator=(const upd_restorer&) = delete;

  void reset() {
    decoder.reset();
    pending_size = 0;
    error = UPD_OK;
    ended = false;
    finished = false;
  }

  // The header is complete and within the caller's limit, or the error that stops this file.
  int check_header() {
    if (decoder.wrong_form()) return error = UPD_ERROR_FORM;
    if (decoder.header() && decoder.header()->body_length > max_body_length) {
      return error = UPD_ERROR_TOO_LARGE;
    }
    return UPD_OK;
  }

  // Restored bytes the decoder gave back from its header buffer, to wait for the caller's room.
  void hold(const codec::FileDecoder::Taken& t) {
    for (std::span<const std::uint8_t> part : {t.held, std::span<const std::uint8_t>(t.body)}) {
      if (part.empty()) continue;  // an empty part may have no address at all
      std::memcpy(pending.data() + pending_size, part.data(), part.size());
      pending_size += part.size();
    }
  }

  // The input has ended: a form still undecided is decided, once.
  int end_input() {
    if (error != UPD_OK) return error;
    if (!ended) {
      ended = true;
      hold(decoder.finish());
      if (const int st = check_header(); st != UPD_OK) {
        pending_size = 0;
        return st;
      }
    }
    return UPD_OK;
  }

  const bool owned;
  const bool signals;  // made for 1.1: UPD_END and UPD_ERROR_NO_PROGRESS
  const codec::Formats own;
  const codec::Formats* const formats;  // the built-in forms, or `own`
  const std::uint32_t max_body_length;
  codec::FileDecoder decoder;
  // Restored bytes the caller's room could not take yet: at most the two a basic header leaves
  // behind it while its form is undecided, and one more.
  std::array<std::uint8_t, 4> pending{};
  std::size_t pending_size = 0;
  int error = UPD_OK;  // sticky until reset
  bool ended = false;  // upd_restorer_end or upd_restorer_finish was called
  bool finished = false;
};

struct upd_wrapper {
  upd_wrapper(const Keys& k, int form, std::int16_t param1, std::int16_t param2, bool owned)
      : owned(owned),
        own(k.builtin ? codec::FormCodec{} : codec::make_form(*form_of(form), key_set(k.copy))),
        layout(k.builtin ? &BUILTIN_FORMATS.of(*form_of(form)) : &own),
        encoder(*layout, param1, param2) {}

  upd_wrapper(const upd_wrapper& from, bool owned)
      : owned(owned),
        own(from.own),
        layout(from.layout == &from.own ? &own : from.layout),
        encoder(from.encoder),
        finished(from.finished) {
    encoder.rebind(*layout);
  }
  upd_wrapper& operator=(const upd_wrapper&) = delete;

  void reset() {
    encoder.reset();
    finished = false;
  }

  const bool owned;
  const codec::FormCodec own;
  const codec::FormCodec* const layout;  // a built-in form, or `own`
  codec::Encoder encoder;
  bool finished = false;
};

struct upd_checksum_state {
  codec::CrcStream crc;
};

namespace {

// Moves restored bytes waiting in the restorer to `out`, as far as its room allows.
void deliver(upd_restorer* r, std::uint8_t* out, std::size_t room, std::size_t* written) {
  const std::size_t n = std::min(r->pending_size, room - *written);
  if (n == 0) return;
  std::memcpy(out + *written, r->pending.data(), n);
  std::memmove(r->pending.data(), r->pending.data() + n, r->pending_size - n);
  r->pending_size -= n;
  *written += n;
}

// Feeds `in` to the restorer: header bytes are taken in, body bytes restored into `out` as far as
// its room allows; bytes behind the body taken and dropped, or for a restorer of 1.1 left in `in`.
int feed(upd_restorer* r, const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
         std::size_t room, std::size_t* used, std::size_t* written) {
  codec::FileDecoder& d = r->decoder;
  deliver(r, out, room, written);
  while (*used < in_size && r->pending_size == 0) {
    if (!d.header()) {
      // A byte at a time until the header is complete: the body bytes the decoder gives back
      // then (held while the form was undecided) wait in the restorer when `out` is full.
      std::uint8_t byte = in[*used];
      const codec::FileDecoder::Taken t = d.update(std::span(&byte, 1));
      ++*used;
      if (const int st = r->check_header(); st != UPD_OK) return st;
      // The byte that decided the form may lie behind a 1-byte body: it is left in `in`.
      if (r->signals && d.trailing() != 0) --*used;
      r->hold(t);
      deliver(r, out, room, written);
      continue;
    }
    if (d.body_remaining() == 0) {
      if (!r->signals) *used = in_size;  // the rest trails the body
      break;
    }
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({in_size - *used, room - *written, BLOCK, d.body_remaining()}));
    if (n == 0) break;
    d.restore_body(in + *used, {out + *written, n});
    *written += n;
    *used += n;
  }
  if (!r->signals) return UPD_OK;
  if (d.header() && d.body_remaining() == 0 && r->pending_size == 0) return UPD_END;
  if (*used == 0 && *written == 0 && (in_size != 0 || r->pending_size != 0)) {
    return UPD_ERROR_NO_PROGRESS;
  }
  return UPD_OK;
}

// Builds a state object on `memory`, or with malloc when that is null; free_state ends either.
template <typename State, typename... Args>
int place_state(void* memory, State** out, Args&&... args) {
  const bool owned = memory == nullptr;
  if (owned) memory = std::malloc(sizeof(State));
  if (memory == nullptr) return UPD_ERROR_MEMORY;
  *out = new (memory) State(std::forward<Args>(args)..., owned);
  return UPD_OK;
}

template <typename State>
void free_state(State* state) {
  if (state == nullptr) return;
  const bool owned = state->owned;
  state->~State();
  if (owned) std::free(state);
}

template <typename State>
int reset_state(State* state) {
  if (state == nullptr) return UPD_ERROR_ARGUMENT;
  state->reset();
  return UPD_OK;
}

template <typename State>
int copy_state(const State* source, void* memory, std::size_t memory_size, State** copy) {
  if (source == nullptr || copy == nullptr) return UPD_ERROR_ARGUMENT;
  if (memory != nullptr && !fits<State>(memory, memory_size)) return UPD_ERROR_ARGUMENT;
  return place_state(memory, copy, *source);
}

int restorer_result(const upd_restorer* r) {
  if (r->error != UPD_OK) return r->error;
  switch (r->decoder.verdict()) {
    case codec::Verdict::ok:
      return UPD_OK;
    case codec::Verdict::damaged:
      return UPD_ERROR_CHECKSUM;
    case codec::Verdict::incomplete:
      break;
  }
  return UPD_ERROR_TRUNCATED;
}

int restorer_args(const upd_keys* keys, int form, upd_restorer** restorer, Keys* k) {
  if (const int st = take_keys(keys, k); st != UPD_OK) return st;
  if (!valid_form(form) || restorer == nullptr) return UPD_ERROR_ARGUMENT;
  return UPD_OK;
}

int wrapper_args(const upd_keys* keys, int form, int16_t param1, int16_t param2,
                 upd_wrapper** wrapper, Keys* k) {
  if (const int st = take_keys(keys, k); st != UPD_OK) return st;
  if (!writable_form(form, param1, param2) || wrapper == nullptr) return UPD_ERROR_ARGUMENT;
  return UPD_OK;
}

int restorer_init(std::uint32_t version, void* memory, size_t memory_size, const upd_keys* keys,
                  int form, uint32_t max_body_length, upd_restorer** restorer) {
  Keys k;
  if (const int st = restorer_args(keys, form, restorer, &k); st != UPD_OK) return st;
  if (!fits<upd_restorer>(memory, memory_size)) return UPD_ERROR_ARGUMENT;
  return place_state(memory, restorer, k, form, max_body_length, version);
}

int restorer_create(std::uint32_t version, const upd_keys* keys, int form, uint32_t max_body_length,
                    upd_restorer** restorer) {
  Keys k;
  if (const int st = restorer_args(keys, form, restorer, &k); st != UPD_OK) return st;
  return place_state(nullptr, restorer, k, form, max_body_length, version);
}

int wrapper_init(void* memory, size_t memory_size, const upd_keys* keys, int form, int16_t param1,
                 int16_t param2, upd_wrapper** wrapper) {
  Keys k;
  if (const int st = wrapper_args(keys, form, param1, param2, wrapper, &k); st != UPD_OK) {
    return st;
  }
  if (!fits<upd_wrapper>(memory, memory_size)) return UPD_ERROR_ARGUMENT;
  return place_state(memory, wrapper, k, form, param1, param2);
}

int wrapper_create(const upd_keys* keys, int form, int16_t param1, int16_t param2,
                   upd_wrapper** wrapper) {
  Keys k;
  if (const int st = wrapper_args(keys, form, param1, param2, wrapper, &k); st != UPD_OK) {
    return st;
  }
  return place_state(nullptr, wrapper, k, form, param1, param2);
}

}  // namespace

extern "C" {

uint32_t upd_version_number(void) { return UPD_VERSION_NUMBER; }

const char* upd_version_string(void) { return UPD_VERSION_STRING; }

const char* upd_strerror(int code) {
  switch (code) {
    case UPD_OK:
      return "no error";
    case UPD_ERROR_ARGUMENT:
      return "invalid argument";
    case UPD_ERROR_KEYS:
      return "invalid key set";
    case UPD_ERROR_TRUNCATED:
      return "the input ends inside the header or the body";
    case UPD_ERROR_CHECKSUM:
      return "the checksum does not match: the content is damaged";
    case UPD_ERROR_FORM:
      return "not a header of the form asked for";
    case UPD_ERROR_OUTPUT_SIZE:
      return "the output buffer is too small";
    case UPD_ERROR_TOO_LARGE:
      return "the body is longer than the limit";
    case UPD_ERROR_STATE:
      return "call out of order";
    case UPD_ERROR_MEMORY:
      return "out of memory";
    case UPD_ERROR_INTERNAL:
      return "internal error";
    case UPD_ERROR_VERSION:
      return "the library is older than the header the program was built with";
    case UPD_ERROR_NO_PROGRESS:
      return "no progress: the output has no room";
    case UPD_END:
      return "the end of the body";
    default:
      return "unknown error";
  }
}

const upd_keys* upd_builtin_keys(void) { return &BUILTIN; }

int upd_inspect(const upd_keys* keys, int form, const void* data, size_t size, upd_info* info) {
  Keys k;
  if (const int st = take_keys(keys, &k); st != UPD_OK) return st;
  if (!valid_form(form) || info == nullptr || (data == nullptr && size != 0) || !info_ok(info)) {
    return UPD_ERROR_ARGUMENT;
  }
  upd_info found;
  const int st = parse(k, form, bytes(data), size, false, &found, nullptr);
  put_info(info, found);
  return st;
}

int upd_verify(const upd_keys* keys, int form, const void* data, size_t size, upd_info* info) {
  Keys k;
  if (const int st = take_keys(keys, &k); st != UPD_OK) return st;
  if (!valid_form(form) || (data == nullptr && size != 0) || !info_ok(info)) {
    return UPD_ERROR_ARGUMENT;
  }
  codec::Header h;
  if (const int st = whole_file(k, form, data, size, info, &h); st != UPD_OK) return st;
  const std::uint8_t* body = bytes(data) + header_size(h.form);
  if (h.body_length <= CHECKED_BY_RESTORING) {
    OneForm one;
    const bool direct = !k.builtin && h.body_length <= SHORT_BODY;
    const codec::FormCodec* layout = direct ? nullptr : &one.of(k, h.form);
    const auto [first, second] = body_keys(k.copy, h.form);
    std::array<std::uint8_t, 4096> piece;
    std::uint16_t crc = 0;
    for (std::size_t at = 0; at < h.body_length;) {
      const std::span<std::uint8_t> chunk =
          std::span(piece).first(std::min<std::size_t>(piece.size(), h.body_length - at));
      std::memcpy(chunk.data(), body + at, chunk.size());
      if (direct) {
        codec::scramble_with_keys(first, second, at, chunk);
      } else {
        codec::scramble_body(layout->body, at, chunk);
      }
      crc = codec::crc_update(crc, chunk);
      at += chunk.size();
    }
    return crc == h.checksum ? UPD_OK : UPD_ERROR_CHECKSUM;
  }
  OneForm one;
  const codec::FormCodec& layout = one.of(k, h.form);
  codec::Decoder decoder(layout, h, codec::Pass::check);
  decoder.check({body, h.body_length});
  return decoder.verdict() == codec::Verdict::ok ? UPD_OK : UPD_ERROR_CHECKSUM;
}

int upd_restore(const upd_keys* keys, int form, const void* data, size_t size, void* out,
                size_t out_capacity, size_t* out_size, upd_info* info) {
  Keys k;
  if (const int st = take_keys(keys, &k); st != UPD_OK) return st;
  if (!valid_form(form) || (data == nullptr && size != 0) || out_size == nullptr ||
      (out == nullptr && out_capacity != 0) || !info_ok(info)) {
    return UPD_ERROR_ARGUMENT;
  }
  *out_size = 0;
  codec::Header h;
  if (const int st = whole_file(k, form, data, size, info, &h); st != UPD_OK) return st;
  if (out_capacity < h.body_length) return UPD_ERROR_OUTPUT_SIZE;
  if (!k.builtin && h.body_length <= SHORT_BODY) {
    const std::span<std::uint8_t> plain(bytes(out), h.body_length);
    if (!plain.empty()) std::memcpy(plain.data(), bytes(data) + header_size(h.form), plain.size());
    const auto [first, second] = body_keys(k.copy, h.form);
    codec::scramble_with_keys(first, second, 0, plain);
    *out_size = plain.size();
    return codec::crc_update(0, plain) == h.checksum ? UPD_OK : UPD_ERROR_CHECKSUM;
  }
  OneForm one;
  const codec::FormCodec& layout = one.of(k, h.form);
  codec::Decoder decoder(layout, h);
  // A block at a time, so that the checksum reads what was just written while it is in cache.
  const std::uint8_t* body = bytes(data) + layout.header_size;
  for (std::size_t at = 0; at < h.body_length;) {
    const std::size_t n = std::min<std::size_t>(BLOCK, h.body_length - at);
    decoder.restore(body + at, {bytes(out) + at, n});
    at += n;
  }
  *out_size = h.body_length;
  return decoder.verdict() == codec::Verdict::ok ? UPD_OK : UPD_ERROR_CHECKSUM;
}

size_t upd_wrap_bound(int form, size_t size) {
  if (form != UPD_FORM_BASIC && form != UPD_FORM_EXTENDED) return 0;
  if (size > UPD_MAX_BODY_LENGTH) return 0;
  return (form == UPD_FORM_EXTENDED ? UPD_EXTENDED_HEADER_SIZE : UPD_BASIC_HEADER_SIZE) + size;
}

int upd_wrap(const upd_keys* keys, int form, int16_t param1, int16_t param2, const void* data,
             size_t size, void* out, size_t out_capacity, size_t* out_size) {
  Keys k;
  if (const int st = take_keys(keys, &k); st != UPD_OK) return st;
  if (!writable_form(form, param1, param2) || (data == nullptr && size != 0) ||
      out_size == nullptr || out == nullptr) {
    return UPD_ERROR_ARGUMENT;
  }
  *out_size = 0;
  if (size > UPD_MAX_BODY_LENGTH) return UPD_ERROR_TOO_LARGE;
  const std::size_t wrapped = upd_wrap_bound(form, size);
  if (out_capacity < wrapped) return UPD_ERROR_OUTPUT_SIZE;
  OneForm one;
  codec::Encoder encoder(one.of(k, *form_of(form)), param1, param2);
  const std::size_t header_size = wrapped - size;
  through_blocks(bytes(data), size, bytes(out) + header_size,
                 [&](std::span<std::uint8_t> block) { encoder.update(block); });
  const std::span<const std::uint8_t> header = encoder.header();
  std::memcpy(out, header.data(), header.size());
  *out_size = wrapped;
  return UPD_OK;
}

size_t upd_restorer_size(void) { return sizeof(upd_restorer); }

int upd_restorer_init(void* memory, size_t memory_size, const upd_keys* keys, int form,
                      uint32_t max_body_length, upd_restorer** restorer) {
  return restorer_init(VERSION_1_0, memory, memory_size, keys, form, max_body_length, restorer);
}

int upd_restorer_create(const upd_keys* keys, int form, uint32_t max_body_length,
                        upd_restorer** restorer) {
  return restorer_create(VERSION_1_0, keys, form, max_body_length, restorer);
}

void upd_restorer_free(upd_restorer* restorer) { free_state(restorer); }

int upd_restorer_reset(upd_restorer* restorer) { return reset_state(restorer); }

int upd_restorer_update(upd_restorer* restorer, const void* in, size_t in_size, size_t* in_used,
                        void* out, size_t out_capacity, size_t* out_size) {
  if (restorer == nullptr || in_used == nullptr || out_size == nullptr ||
      (in == nullptr && in_size != 0) || (out == nullptr && out_capacity != 0)) {
    return UPD_ERROR_ARGUMENT;
  }
  *in_used = 0;
  *out_size = 0;
  if (restorer->error != UPD_OK) return restorer->error;
  if (restorer->finished || (restorer->ended && in_size != 0)) return UPD_ERROR_STATE;
  return feed(restorer, bytes(in), in_size, bytes(out), out_capacity, in_used, out_size);
}

int upd_restorer_end(upd_restorer* restorer, void* out, size_t out_capacity, size_t* out_size) {
  if (restorer == nullptr || out_size == nullptr || (out == nullptr && out_capacity != 0)) {
    return UPD_ERROR_ARGUMENT;
  }
  *out_size = 0;
  if (const int st = restorer->end_input(); st != UPD_OK) return st;
  if (out_capacity < restorer->pending_size) return UPD_ERROR_OUTPUT_SIZE;
  deliver(restorer, bytes(out), out_capacity, out_size);
  return UPD_OK;
}

int upd_restorer_finish(upd_restorer* restorer, upd_info* info) {
  if (restorer == nullptr || !info_ok(info)) return UPD_ERROR_ARGUMENT;
  const int st = restorer->end_input();
  put_info(info, info_of(restorer->decoder));
  if (st != UPD_OK) return st;
  // A restored byte never given out would make the verdict a lie about what the caller holds.
  if (restorer->pending_size != 0) return UPD_ERROR_OUTPUT_SIZE;
  restorer->finished = true;
  return restorer_result(restorer);
}

int upd_restorer_header(const upd_restorer* restorer, upd_info* info) {
  if (restorer == nullptr || info == nullptr || !info_ok(info)) return UPD_ERROR_ARGUMENT;
  put_info(info, info_of(restorer->decoder));
  if (restorer->error != UPD_OK) return restorer->error;
  return restorer->decoder.header() ? UPD_OK : UPD_ERROR_TRUNCATED;
}

size_t upd_wrapper_size(void) { return sizeof(upd_wrapper); }

int upd_wrapper_init(void* memory, size_t memory_size, const upd_keys* keys, int form,
                     int16_t param1, int16_t param2, upd_wrapper** wrapper) {
  return wrapper_init(memory, memory_size, keys, form, param1, param2, wrapper);
}

int upd_wrapper_create(const upd_keys* keys, int form, int16_t param1, int16_t param2,
                       upd_wrapper** wrapper) {
  return wrapper_create(keys, form, param1, param2, wrapper);
}

void upd_wrapper_free(upd_wrapper* wrapper) { free_state(wrapper); }

int upd_wrapper_reset(upd_wrapper* wrapper) { return reset_state(wrapper); }

int upd_wrapper_update(upd_wrapper* wrapper, const void* in, size_t in_size, void* out,
                       size_t out_capacity) {
  if (wrapper == nullptr || (in == nullptr && in_size != 0) ||
      (out == nullptr && out_capacity != 0)) {
    return UPD_ERROR_ARGUMENT;
  }
  if (wrapper->finished) return UPD_ERROR_STATE;
  if (out_capacity < in_size) return UPD_ERROR_OUTPUT_SIZE;
  if (in_size > UPD_MAX_BODY_LENGTH - wrapper->encoder.length()) return UPD_ERROR_TOO_LARGE;
  through_blocks(bytes(in), in_size, bytes(out),
                 [&](std::span<std::uint8_t> block) { wrapper->encoder.update(block); });
  return UPD_OK;
}

int upd_wrapper_finish(upd_wrapper* wrapper, void* header, size_t header_capacity,
                       size_t* header_size) {
  if (wrapper == nullptr || header_size == nullptr || (header == nullptr && header_capacity)) {
    return UPD_ERROR_ARGUMENT;
  }
  *header_size = 0;
  if (wrapper->finished) return UPD_ERROR_STATE;
  const std::span<const std::uint8_t> bytes_out = wrapper->encoder.header();
  if (header_capacity < bytes_out.size()) return UPD_ERROR_OUTPUT_SIZE;
  std::memcpy(header, bytes_out.data(), bytes_out.size());
  wrapper->finished = true;
  *header_size = bytes_out.size();
  return UPD_OK;
}

// 1.1

uint16_t upd_checksum(uint16_t checksum, const void* data, size_t size) {
  if (data == nullptr) return checksum;
  return codec::crc_update(checksum, {bytes(data), size});
}

size_t upd_checksum_state_size(void) { return sizeof(upd_checksum_state); }

int upd_checksum_init(void* memory, size_t memory_size, upd_checksum_state** state) {
  if (state == nullptr || !fits<upd_checksum_state>(memory, memory_size)) {
    return UPD_ERROR_ARGUMENT;
  }
  *state = new (memory) upd_checksum_state;
  return UPD_OK;
}

int upd_checksum_update(upd_checksum_state* state, const void* data, size_t size) {
  if (state == nullptr || (data == nullptr && size != 0)) return UPD_ERROR_ARGUMENT;
  if (size != 0) state->crc.update({bytes(data), size});
  return UPD_OK;
}

uint16_t upd_checksum_value(const upd_checksum_state* state) {
  return state == nullptr ? 0 : state->crc.value();
}

int upd_restorer_create_v(uint32_t version, const upd_keys* keys, int form,
                          uint32_t max_body_length, upd_restorer** restorer) {
  if (const int st = check_version(version); st != UPD_OK) return st;
  return restorer_create(version, keys, form, max_body_length, restorer);
}

int upd_restorer_init_v(uint32_t version, void* memory, size_t memory_size, const upd_keys* keys,
                        int form, uint32_t max_body_length, upd_restorer** restorer) {
  if (const int st = check_version(version); st != UPD_OK) return st;
  return restorer_init(version, memory, memory_size, keys, form, max_body_length, restorer);
}

int upd_wrapper_create_v(uint32_t version, const upd_keys* keys, int form, int16_t param1,
                         int16_t param2, upd_wrapper** wrapper) {
  if (const int st = check_version(version); st != UPD_OK) return st;
  return wrapper_create(keys, form, param1, param2, wrapper);
}

int upd_wrapper_init_v(uint32_t version, void* memory, size_t memory_size, const upd_keys* keys,
                       int form, int16_t param1, int16_t param2, upd_wrapper** wrapper) {
  if (const int st = check_version(version); st != UPD_OK) return st;
  return wrapper_init(memory, memory_size, keys, form, param1, param2, wrapper);
}

int upd_restorer_copy(const upd_restorer* source, void* memory, size_t memory_size,
                      upd_restorer** copy) {
  return copy_state(source, memory, memory_size, copy);
}

int upd_wrapper_copy(const upd_wrapper* source, void* memory, size_t memory_size,
                     upd_wrapper** copy) {
  return copy_state(source, memory, memory_size, copy);
}

// Key files (1.1): the programs' one parser, over a caller's text.
int upd_keys_parse(const void* text, size_t size, const upd_keys* base, upd_keys* keys,
                   upd_keys_error* error) {
  if ((text == nullptr && size != 0) || keys == nullptr || keys->size < sizeof(upd_keys) ||
      (error != nullptr && error->size < sizeof(upd_keys_error))) {
    return UPD_ERROR_ARGUMENT;
  }
  Keys taken;
  if (const int st = take_keys(base, &taken); st != UPD_OK) return st;
  const upd_keys& from = taken.copy;
  codec::KeyValues values;
  std::copy(std::begin(from.key_a), std::end(from.key_a), values.key_a.begin());
  std::copy(std::begin(from.key_b), std::end(from.key_b), values.key_b.begin());
  std::copy(std::begin(from.xkey_1), std::end(from.xkey_1), values.xkey_1.begin());
  std::copy(std::begin(from.xkey_2), std::end(from.xkey_2), values.xkey_2.begin());
  std::copy(std::begin(from.xtag), std::end(from.xtag), values.xtag.begin());
  codec::KeyFileFault fault;
  const std::string_view t(static_cast<const char*>(text), text == nullptr ? 0 : size);
  if (!codec::parse_key_file(t, &values, &fault)) {
    if (error != nullptr) {
      error->line = static_cast<std::uint32_t>(std::min<std::size_t>(fault.line, UINT32_MAX));
      const std::size_t n = std::min(fault.reason().size(), sizeof(error->reason) - 1);
      std::memcpy(error->reason, fault.reason().data(), n);
      error->reason[n] = '\0';
    }
    return UPD_ERROR_KEYS;
  }
  upd_keys out{};
  out.size = sizeof(upd_keys);
  std::copy(values.key_a.begin(), values.key_a.end(), out.key_a);
  std::copy(values.key_b.begin(), values.key_b.end(), out.key_b);
  std::copy(values.xkey_1.begin(), values.xkey_1.end(), out.xkey_1);
  std::copy(values.xkey_2.begin(), values.xkey_2.end(), out.xkey_2);
  std::copy(values.xtag.begin(), values.xtag.end(), out.xtag);
  const std::uint32_t caller_size = keys->size;
  *keys = out;
  keys->size = caller_size;
  if (error != nullptr) {
    error->line = 0;
    error->reason[0] = '\0';
  }
  return UPD_OK;
}

}  // extern "C"
