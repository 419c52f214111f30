// The C API over the codec: argument checks, the two state objects, and the error codes at the
// boundary, which no exception crosses.
#include "upd/upd.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "codec/form.h"
#include "codec/key_file.h"
#include "codec/stream.h"
#include "generated/build_keys.h"

namespace {

using namespace upd;

// The public constants size the caller's buffers, while the codec writes the headers. upd_wrap()
// places the body by the public size and then copies the codec's header in front of it, so a
// difference would make the two overlap or leave a gap.
static_assert(codec::UPDATE_HEADER_SIZE == UPD_BASIC_HEADER_SIZE);
static_assert(codec::EXTENDED_HEADER_SIZE == UPD_EXTENDED_HEADER_SIZE);
static_assert(codec::MAX_BODY_LENGTH == UPD_MAX_BODY_LENGTH);

// Pieces small enough to stay in cache between the copy and the codec's pass over them.
constexpr std::size_t BLOCK = 128 << 10;

// N is deduced from both sides, so a key whose length differs between the public struct and the
// generated keys does not compile.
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

// A compile-time constant with static storage, so its address can be handed out by
// upd_builtin_keys() and used by take_keys() without any setup.
constexpr upd_keys BUILTIN = builtin();

// The result refers to `k` and copies nothing, so the array must outlive it. LocalFormats keeps
// its own copy of the keys for this reason.
template <std::size_t N>
codec::Key key(const std::uint8_t (&k)[N]) {
  return codec::Key(k, N);
}

// Whether any byte is zero; take_keys() refuses a set in which one is.
template <std::size_t N>
bool has_zero(const std::uint8_t (&k)[N]) {
  return std::find(k, k + N, 0) != k + N;
}

// Picks the built-in set for NULL and checks a caller's set.
int take_keys(const upd_keys* given, upd_keys* keys) {
  if (given == nullptr) given = &BUILTIN;
  // The caller's `size` must reach at least the end of xtag, the last field read here. A larger
  // one is accepted.
  if (given->size < offsetof(upd_keys, xtag) + sizeof(given->xtag)) return UPD_ERROR_KEYS;
  if (has_zero(given->key_a) || has_zero(given->key_b) || has_zero(given->xkey_1) ||
      has_zero(given->xkey_2) || has_zero(given->xtag)) {
    return UPD_ERROR_KEYS;
  }
  *keys = *given;
  // The copy is this library's own struct, so it carries this library's size and not the one the
  // caller gave.
  keys->size = sizeof(upd_keys);
  return UPD_OK;
}

bool valid_form(int form) {
  return form == UPD_FORM_UNKNOWN || form == UPD_FORM_BASIC || form == UPD_FORM_EXTENDED;
}

// Gives nothing for UPD_FORM_UNKNOWN, which means that the form is to be detected. Code that
// dereferences the result, as the wrapping side does, must have ruled that value out before.
std::optional<codec::Form> form_of(int form) {
  if (form == UPD_FORM_BASIC) return codec::Form::basic;
  if (form == UPD_FORM_EXTENDED) return codec::Form::extended;
  return std::nullopt;
}

int form_code(codec::Form form) {
  return form == codec::Form::extended ? UPD_FORM_EXTENDED : UPD_FORM_BASIC;
}

// The two forms of a key set, built inside this object, so that building them allocates nothing.
struct LocalFormats {
  // Members are initialized in the order they are declared, and `formats` needs the three before
  // it: the keys it refers to, the arena, and the resource that hands the arena out. Changing that
  // order would build the formats from members that do not exist yet.
  explicit LocalFormats(const upd_keys& k)
      : keys(k),
        formats(codec::make_formats(
            {key(keys.key_a), key(keys.key_b), key(keys.xkey_1), key(keys.xkey_2), key(keys.xtag)},
            &memory)) {}
  // A copy's formats would still refer to the keys and the arena of the first object.
  LocalFormats(const LocalFormats&) = delete;
  LocalFormats& operator=(const LocalFormats&) = delete;

  const upd_keys keys;  // the spans of `formats` point into this copy
  alignas(std::max_align_t) std::byte arena[codec::FORMATS_MEMORY];
  // With no upstream to fall back on, outgrowing the arena throws std::bad_alloc instead of going
  // to the heap. FORMATS_MEMORY must therefore cover all that make_formats() asks for.
  std::pmr::monotonic_buffer_resource memory{arena, sizeof(arena),
                                             std::pmr::null_memory_resource()};
  const codec::Formats formats;
};

upd_info blank_info() {
  upd_info i{};
  i.size = sizeof(upd_info);
  return i;
}

// What a file decoder knows of the header so far.
upd_info info_of(const codec::Formats& formats, const codec::FileDecoder& d) {
  upd_info i = blank_info();
  if (!d.form()) return i;
  i.form = form_code(*d.form());
  i.header_size = static_cast<std::uint32_t>(formats.of(*d.form()).header_size);
  if (const std::optional<codec::Header>& h = d.header()) {
    i.body_length = h->body_length;
    i.checksum = h->checksum;
    i.param1 = h->param1;
    i.param2 = h->param2;
  }
  return i;
}

// Copies `from` to a caller's struct that carries its own size.
int put_info(upd_info* to, const upd_info& from) {
  // Callers that ignore the result of this function test `size` beforehand, so that a struct too
  // small is reported as a bad argument before any work is done.
  if (to == nullptr) return UPD_OK;
  if (to->size < sizeof(upd_info)) return UPD_ERROR_ARGUMENT;
  // The caller's `size` is put back after the assignment, which would otherwise replace it with
  // the one from `from`.
  const std::uint32_t size = to->size;
  *to = from;
  to->size = size;
  return UPD_OK;
}

// Reads the header from the first `size` bytes, as upd_inspect describes.
int parse(const codec::Formats& formats, int form, const std::uint8_t* data, std::size_t size,
          upd_info* info, codec::Header* header = nullptr) {
  *info = blank_info();
  const std::span<const std::uint8_t> head(data, size);
  // Detection runs even when the caller names a form, since its answer is needed below to refuse a
  // basic file that was asked for as extended.
  const codec::Detected seen = codec::detect_form(formats, head);
  std::optional<codec::Form> f = form_of(form);
  if (!f) {
    // With no form given, too few bytes to tell the forms apart is a truncated input, not a basic
    // one.
    if (seen == codec::Detected::undecided) return UPD_ERROR_TRUNCATED;
    f = seen == codec::Detected::extended ? codec::Form::extended : codec::Form::basic;
  }
  const codec::FormCodec& layout = formats.of(*f);
  // Set before the tests that can fail, so that a caller whose input is too short still learns the
  // form and how many header bytes it needs.
  info->form = form_code(*f);
  info->header_size = static_cast<std::uint32_t>(layout.header_size);
  // Only this direction is refused. A caller who asks for basic gets the bytes read as a basic
  // header, whatever detection says.
  if (*f == codec::Form::extended && seen == codec::Detected::basic) return UPD_ERROR_FORM;
  // parse_header() is reached only with a whole header in `head`.
  if (size < layout.header_size) return UPD_ERROR_TRUNCATED;
  const codec::Header h = codec::parse_header(layout, head);
  info->body_length = h.body_length;
  info->checksum = h.checksum;
  info->param1 = h.param1;
  info->param2 = h.param2;
  if (header != nullptr) *header = h;
  return UPD_OK;
}

// The header of a whole file in memory, given to the caller's `info` (may be NULL), and whether
// its body is all there.
int whole_file(const codec::Formats& formats, int form, const void* data, std::size_t size,
               upd_info* info, codec::Header* header) {
  upd_info found;
  const int st = parse(formats, form, static_cast<const std::uint8_t*>(data), size, &found, header);
  // Handed over before the status is looked at, so that the caller sees what was found even when
  // the file is refused.
  put_info(info, found);
  if (st != UPD_OK) return st;
  // parse() succeeded, so `size` is at least the header size and the subtraction cannot wrap.
  // Bytes behind the body are accepted: only a body that is too short fails.
  return size - found.header_size < found.body_length ? UPD_ERROR_TRUNCATED : UPD_OK;
}

// Copies `n` bytes from `in` to `out` (which may be `in`) one block at a time, handing each block
// to `pass` while it is in cache.
template <typename Pass>
void through_blocks(const std::uint8_t* in, std::size_t n, std::uint8_t* out, Pass pass) {
  // 300000 bytes go through as 131072, 131072 and 37856. With `n` 0 the loop does not run and
  // neither pointer is used.
  for (std::size_t at = 0; at < n;) {
    const std::span<std::uint8_t> block(out + at, std::min(BLOCK, n - at));
    // memcpy() needs separate ranges, so `in` and `out` must be either the same address or not
    // overlap at all.
    if (out != in) std::memcpy(block.data(), in + at, block.size());
    pass(block);
    at += block.size();
  }
}

// Runs an entry point's body, mapping anything thrown to an error code.
template <typename F>
int guarded(F&& body) noexcept {
  // std::bad_alloc is caught first to keep its own code. The function is noexcept, so nothing
  // thrown in a body can unwind into a C caller.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return UPD_ERROR_MEMORY;
  } catch (...) {
    return UPD_ERROR_INTERNAL;
  }
}

const std::uint8_t* bytes(const void* p) { return static_cast<const std::uint8_t*>(p); }
std::uint8_t* bytes(void* p) { return static_cast<std::uint8_t*>(p); }

// Whether `memory` can hold a T: big enough and aligned.
template <typename T>
bool fits(void* memory, std::size_t memory_size) {
  // The null and size tests come first; the remainder is 0 only when the address is a multiple of
  // T's alignment.
  return memory != nullptr && memory_size >= sizeof(T) &&
         reinterpret_cast<std::uintptr_t>(memory) % alignof(T) == 0;
}

}  // namespace

// State of one streaming restore. `local` is declared before `decoder`, which is built from its
// formats, and that order must stay. A limit of 0 stands for UPD_MAX_BODY_LENGTH. The object
// refers to parts of itself through `local`, so it must not be moved to another address once
// built.
struct upd_restorer {
  upd_restorer(const upd_keys& k, int form, std::uint32_t max, bool owned)
      : owned(owned),
        local(k),
        max_body_length(max == 0 ? UPD_MAX_BODY_LENGTH : max),
        decoder(local.formats, form_of(form)) {}

  // Makes the object ready for another file with the same keys, form and limit. Undelivered bytes
  // and a sticky error are dropped.
  void reset() {
    decoder.reset();
    pending_size = 0;
    error = UPD_OK;
    finished = false;
  }

  // The header is complete and within the caller's limit, or the error that stops this file.
  int check_header() {
    // The assignment in the return makes the error stick, so later updates and the finish report
    // it again.
    if (decoder.wrong_form()) return error = UPD_ERROR_FORM;
    // Tested as soon as the header is complete, before any body byte reaches the caller.
    if (decoder.header() && decoder.header()->body_length > max_body_length) {
      return error = UPD_ERROR_TOO_LARGE;
    }
    return UPD_OK;
  }

  // Whether place_state() took the memory from the heap; free_state() releases it only then.
  const bool owned;
  const LocalFormats local;
  const std::uint32_t max_body_length;
  codec::FileDecoder decoder;
  // Restored bytes the caller's room could not take yet: at most the two a basic header leaves
  // behind it while its form is undecided, and one more.
  std::array<std::uint8_t, 4> pending{};
  std::size_t pending_size = 0;
  int error = UPD_OK;  // sticky until reset
  bool finished = false;
};

// `form` must be basic or extended, as wrapper_args() ensures: form_of() gives nothing for any
// other value, and the result is dereferenced here. `local` must stay declared before `encoder`,
// which uses its formats.
struct upd_wrapper {
  upd_wrapper(const upd_keys& k, int form, std::int16_t param1, std::int16_t param2, bool owned)
      : owned(owned), local(k), encoder(local.formats.of(*form_of(form)), param1, param2) {}

  // Starts a new body with the same keys, form and parameters.
  void reset() {
    encoder.reset();
    finished = false;
  }

  const bool owned;
  const LocalFormats local;
  codec::Encoder encoder;
  bool finished = false;
};

namespace {

// Moves restored bytes waiting in the restorer to `out`, as far as its room allows.
void deliver(upd_restorer* r, std::uint8_t* out, std::size_t room, std::size_t* written) {
  // With 3 bytes pending and room for 2, two are written, the third moves to the front and
  // pending_size becomes 1.
  const std::size_t n = std::min(r->pending_size, room - *written);
  std::memcpy(out + *written, r->pending.data(), n);
  // memmove() because the two ranges can overlap.
  std::memmove(r->pending.data(), r->pending.data() + n, r->pending_size - n);
  r->pending_size -= n;
  *written += n;
}

// Feeds `in` to the restorer: header bytes are taken in, body bytes restored into `out` as far as
// its room allows, bytes behind the body taken and dropped.
int feed(upd_restorer* r, const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
         std::size_t room, std::size_t* used, std::size_t* written) {
  codec::FileDecoder& d = r->decoder;
  // Bytes left from an earlier call go out first, or the output would be out of order.
  deliver(r, out, room, written);
  // Pending bytes that remain mean that `out` is full, so no more input is taken. The caller sees
  // this from `*used` and calls again with new room.
  while (*used < in_size && r->pending_size == 0) {
    if (!d.header()) {
      // A byte at a time until the header is complete: the body bytes the decoder gives back
      // then (held while the form was undecided) wait in the restorer when `out` is full.
      std::uint8_t byte = in[*used];
      const codec::FileDecoder::Taken t = d.update(std::span(&byte, 1));
      // Counted before the header is checked, so the byte that completes a refused header is
      // reported as used.
      ++*used;
      if (const int st = r->check_header(); st != UPD_OK) return st;
      // `held` goes before `body`, since those bytes came earlier in the file.
      for (std::span<const std::uint8_t> part : {t.held, std::span<const std::uint8_t>(t.body)}) {
        if (part.empty()) continue;  // an empty part may have no address at all
        std::memcpy(r->pending.data() + r->pending_size, part.data(), part.size());
        r->pending_size += part.size();
      }
      deliver(r, out, room, written);
      continue;
    }
    if (d.body_remaining() == 0) {
      *used = in_size;  // the rest trails the body
      break;
    }
    // Input is left whenever the loop runs, so `n` is 0 only when `out` has no room.
    const std::size_t n = std::min({in_size - *used, room - *written, BLOCK});
    if (n == 0) break;
    // The bytes are copied first and then restored in place in the caller's buffer. `n` may reach
    // past the end of the body: if the decoder gives back 10 of 16 bytes, `*used` grows by 16 and
    // `*written` by 10. What lies in `out` beyond `*written` is therefore not output, though it
    // may have been overwritten.
    std::memcpy(out + *written, in + *used, n);
    const codec::FileDecoder::Taken t = d.update(std::span(out + *written, n));
    *written += t.body.size();
    *used += n;
  }
  return UPD_OK;
}

// Builds a state object on `memory`, or on the heap when that is null; free_state ends either.
template <typename State, typename... Args>
int place_state(void* memory, State** out, Args&&... args) {
  // A null `memory` is what asks for the heap, so upd_restorer_init() and upd_wrapper_init() must
  // refuse a null pointer first, which fits() does.
  const bool owned = memory == nullptr;
  // The nothrow form gives null on failure, which the next line turns into an error code for both
  // cases.
  if (owned) memory = ::operator new(sizeof(State), std::nothrow);
  if (memory == nullptr) return UPD_ERROR_MEMORY;
  *out = new (memory) State(std::forward<Args>(args)..., owned);
  return UPD_OK;
}

template <typename State>
void free_state(State* state) {
  // Freeing null does nothing, as with free().
  if (state == nullptr) return;
  // Read before the destructor runs, because the field is gone after it. Memory given by the
  // caller is only destroyed in, never released.
  const bool owned = state->owned;
  state->~State();
  if (owned) ::operator delete(state);
}

template <typename State>
int reset_state(State* state) {
  if (state == nullptr) return UPD_ERROR_ARGUMENT;
  state->reset();
  return UPD_OK;
}

int restorer_result(const upd_restorer* r) {
  // A stored error wins over the decoder's verdict, which knows nothing of the caller's limit.
  if (r->error != UPD_OK) return r->error;
  switch (r->decoder.verdict()) {
    case codec::Verdict::ok:
      return UPD_OK;
    case codec::Verdict::damaged:
      return UPD_ERROR_CHECKSUM;
    case codec::Verdict::incomplete:
      break;
  }
  // Reached for an incomplete file. The switch has no default, so a compiler can warn when a
  // verdict is added and not handled.
  return UPD_ERROR_TRUNCATED;
}

}  // namespace

extern "C" {

uint32_t upd_version_number(void) { return UPD_VERSION_NUMBER; }

const char* upd_version_string(void) { return UPD_VERSION_STRING; }

// The strings are constants: the caller must not free them, and an unknown code still gets a text
// instead of null.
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
    default:
      return "unknown error";
  }
}

// Points to static storage that the caller must not free. It is the same set that a NULL `keys`
// selects.
const upd_keys* upd_builtin_keys(void) { return &BUILTIN; }

int upd_inspect(const upd_keys* keys, int form, const void* data, size_t size, upd_info* info) {
  return guarded([&] {
    upd_keys k;
    // Keys are checked first here and in the other entry points that take them, so a bad key set
    // is reported even when other arguments are wrong too.
    if (const int st = take_keys(keys, &k); st != UPD_OK) return st;
    if (!valid_form(form) || info == nullptr || (data == nullptr && size != 0)) {
      // The lambda's return type is deduced and must be the same at each return, so the codes are
      // made int to match `st`.
      return int{UPD_ERROR_ARGUMENT};
    }
    if (info->size < sizeof(upd_info)) return int{UPD_ERROR_ARGUMENT};
    const LocalFormats local(k);
    upd_info found;
    const int st = parse(local.formats, form, bytes(data), size, &found);
    // Done for failures too, so that a truncated input can still tell the form and the header
    // size.
    put_info(info, found);
    return st;
  });
}

int upd_verify(const upd_keys* keys, int form, const void* data, size_t size, upd_info* info) {
  return guarded([&] {
    upd_keys k;
    if (const int st = take_keys(keys, &k); st != UPD_OK) return st;
    if (!valid_form(form) || (data == nullptr && size != 0)) return int{UPD_ERROR_ARGUMENT};
    if (info != nullptr && info->size < sizeof(upd_info)) return int{UPD_ERROR_ARGUMENT};
    const LocalFormats local(k);
    codec::Header h;
    // On success all body_length bytes are known to lie in `data`, which the pass below relies on.
    if (const int st = whole_file(local.formats, form, data, size, info, &h); st != UPD_OK) {
      return st;
    }
    const codec::FormCodec& layout = local.formats.of(h.form);
    // Pass::check goes with check(), which gets the body as it lies in `data`; no output buffer is
    // involved.
    codec::Decoder decoder(layout, h, codec::Pass::check);
    decoder.check({bytes(data) + layout.header_size, h.body_length});
    return decoder.verdict() == codec::Verdict::ok ? int{UPD_OK} : int{UPD_ERROR_CHECKSUM};
  });
}

int upd_restore(const upd_keys* keys, int form, const void* data, size_t size, void* out,
                size_t out_capacity, size_t* out_size, upd_info* info) {
  return guarded([&] {
    upd_keys k;
    if (const int st = take_keys(keys, &k); st != UPD_OK) return st;
    if (!valid_form(form) || (data == nullptr && size != 0) || out_size == nullptr ||
        (out == nullptr && out_capacity != 0)) {
      return int{UPD_ERROR_ARGUMENT};
    }
    if (info != nullptr && info->size < sizeof(upd_info)) return int{UPD_ERROR_ARGUMENT};
    *out_size = 0;
    const LocalFormats local(k);
    codec::Header h;
    if (const int st = whole_file(local.formats, form, data, size, info, &h); st != UPD_OK) {
      return st;
    }
    // Tested before anything is written to `out`. `info` is already filled in, so a caller can
    // pass no room, read body_length and call again with enough.
    if (out_capacity < h.body_length) return int{UPD_ERROR_OUTPUT_SIZE};
    const codec::FormCodec& layout = local.formats.of(h.form);
    codec::Decoder decoder(layout, h);
    // `out` may be the very place of the body inside `data`, which restores it in place. Any other
    // overlap breaks the rule of through_blocks().
    through_blocks(bytes(data) + layout.header_size, h.body_length, bytes(out),
                   [&](std::span<std::uint8_t> block) { decoder.update(block); });
    *out_size = h.body_length;
    // On a checksum mismatch `*out_size` is already set and `out` holds the whole restored body,
    // so only the result tells that it is damaged.
    return decoder.verdict() == codec::Verdict::ok ? int{UPD_OK} : int{UPD_ERROR_CHECKSUM};
  });
}

size_t upd_wrap_bound(int form, size_t size) {
  // 0 means that there is no such file: the form must be named, and the body must be within the
  // limit.
  if (form != UPD_FORM_BASIC && form != UPD_FORM_EXTENDED) return 0;
  if (size > UPD_MAX_BODY_LENGTH) return 0;
  return (form == UPD_FORM_EXTENDED ? UPD_EXTENDED_HEADER_SIZE : UPD_BASIC_HEADER_SIZE) + size;
}

int upd_wrap(const upd_keys* keys, int form, int16_t param1, int16_t param2, const void* data,
             size_t size, void* out, size_t out_capacity, size_t* out_size) {
  return guarded([&] {
    upd_keys k;
    if (const int st = take_keys(keys, &k); st != UPD_OK) return st;
    // Parameters other than 0 are refused for the basic form instead of being dropped silently.
    if ((form != UPD_FORM_BASIC && form != UPD_FORM_EXTENDED) ||
        (form == UPD_FORM_BASIC && (param1 != 0 || param2 != 0)) ||
        (data == nullptr && size != 0) || out_size == nullptr) {
      return int{UPD_ERROR_ARGUMENT};
    }
    *out_size = 0;
    // Must come before the capacity test: upd_wrap_bound() gives 0 for a body over the limit, and
    // any buffer would then seem large enough.
    if (size > UPD_MAX_BODY_LENGTH) return int{UPD_ERROR_TOO_LARGE};
    const std::size_t wrapped = upd_wrap_bound(form, size);
    if (out == nullptr || out_capacity < wrapped) return int{UPD_ERROR_OUTPUT_SIZE};
    const LocalFormats local(k);
    codec::Encoder encoder(local.formats.of(*form_of(form)), param1, param2);
    const std::size_t header_size = wrapped - size;
    // The body goes to its final place behind the room left for the header. `data` may already lie
    // exactly there.
    through_blocks(bytes(data), size, bytes(out) + header_size,
                   [&](std::span<std::uint8_t> block) { encoder.update(block); });
    // Taken after the last update, because the header describes the whole body, its length and
    // checksum included.
    const std::span<const std::uint8_t> header = encoder.header();
    std::memcpy(out, header.data(), header.size());
    *out_size = wrapped;
    return int{UPD_OK};
  });
}

// For callers that bring their own memory to upd_restorer_init(). The memory must be aligned for
// the type as well as large enough.
size_t upd_restorer_size(void) { return sizeof(upd_restorer); }

int upd_restorer_init(void* memory, size_t memory_size, const upd_keys* keys, int form,
                      uint32_t max_body_length, upd_restorer** restorer) {
  return guarded([&] {
    upd_keys k;
    if (const int st = take_keys(keys, &k); st != UPD_OK) return st;
    // `memory` must stay in place and alive for as long as the restorer is used.
    if (!valid_form(form) || restorer == nullptr || !fits<upd_restorer>(memory, memory_size)) {
      return int{UPD_ERROR_ARGUMENT};
    }
    return place_state(memory, restorer, k, form, max_body_length);
  });
}

int upd_restorer_create(const upd_keys* keys, int form, uint32_t max_body_length,
                        upd_restorer** restorer) {
  return guarded([&] {
    upd_keys k;
    if (const int st = take_keys(keys, &k); st != UPD_OK) return st;
    if (!valid_form(form) || restorer == nullptr) return int{UPD_ERROR_ARGUMENT};
    return place_state(nullptr, restorer, k, form, max_body_length);
  });
}

void upd_restorer_free(upd_restorer* restorer) { free_state(restorer); }

// Also clears a sticky error and the finished mark, after which updates are accepted again.
int upd_restorer_reset(upd_restorer* restorer) { return reset_state(restorer); }

int upd_restorer_update(upd_restorer* restorer, const void* in, size_t in_size, size_t* in_used,
                        void* out, size_t out_capacity, size_t* out_size) {
  return guarded([&] {
    if (restorer == nullptr || in_used == nullptr || out_size == nullptr ||
        (in == nullptr && in_size != 0) || (out == nullptr && out_capacity != 0)) {
      return int{UPD_ERROR_ARGUMENT};
    }
    *in_used = 0;
    *out_size = 0;
    // Once a file was refused, each further call gives the same error and takes nothing until a
    // reset.
    if (restorer->error != UPD_OK) return restorer->error;
    if (restorer->finished) return int{UPD_ERROR_STATE};
    // UPD_OK does not mean that all input was taken. When `*in_used` is below `in_size`, the
    // caller passes the rest again with new room. A call with no input still fetches bytes that
    // were waiting.
    return feed(restorer, bytes(in), in_size, bytes(out), out_capacity, in_used, out_size);
  });
}

int upd_restorer_finish(upd_restorer* restorer, upd_info* info) {
  return guarded([&] {
    if (restorer == nullptr) return int{UPD_ERROR_ARGUMENT};
    if (info != nullptr && info->size < sizeof(upd_info)) return int{UPD_ERROR_ARGUMENT};
    // A file that ends while its first bytes could still be the extended mark is not guessed at:
    // it is truncated, of no known form.
    restorer->finished = true;
    // Given even when the result is an error. Calling again yields the same answer, as nothing
    // here changes the decoder. Output still waiting must be fetched before, since
    // upd_restorer_update() refuses to run after this.
    put_info(info, info_of(restorer->local.formats, restorer->decoder));
    return restorer_result(restorer);
  });
}

int upd_restorer_header(const upd_restorer* restorer, upd_info* info) {
  if (restorer == nullptr || info == nullptr || info->size < sizeof(upd_info)) {
    return UPD_ERROR_ARGUMENT;
  }
  // Can be asked at any time while the file is fed. The struct holds what is known so far, and
  // UPD_ERROR_TRUNCATED then only means that the header is not complete yet.
  put_info(info, info_of(restorer->local.formats, restorer->decoder));
  if (restorer->error != UPD_OK) return restorer->error;
  return restorer->decoder.header() ? UPD_OK : UPD_ERROR_TRUNCATED;
}

size_t upd_wrapper_size(void) { return sizeof(upd_wrapper); }

namespace {

int wrapper_args(const upd_keys* keys, int form, int16_t param1, int16_t param2, upd_keys* k) {
  if (const int st = take_keys(keys, k); st != UPD_OK) return st;
  // Unlike the restorer, a wrapper cannot work with UPD_FORM_UNKNOWN: it has nothing to detect the
  // form from.
  if ((form != UPD_FORM_BASIC && form != UPD_FORM_EXTENDED) ||
      (form == UPD_FORM_BASIC && (param1 != 0 || param2 != 0))) {
    return UPD_ERROR_ARGUMENT;
  }
  return UPD_OK;
}

}  // namespace

int upd_wrapper_init(void* memory, size_t memory_size, const upd_keys* keys, int form,
                     int16_t param1, int16_t param2, upd_wrapper** wrapper) {
  return guarded([&] {
    upd_keys k;
    if (const int st = wrapper_args(keys, form, param1, param2, &k); st != UPD_OK) return st;
    // fits() also refuses a null `memory`, which place_state() would take as a wish for the heap.
    if (wrapper == nullptr || !fits<upd_wrapper>(memory, memory_size)) {
      return int{UPD_ERROR_ARGUMENT};
    }
    return place_state(memory, wrapper, k, form, param1, param2);
  });
}

int upd_wrapper_create(const upd_keys* keys, int form, int16_t param1, int16_t param2,
                       upd_wrapper** wrapper) {
  return guarded([&] {
    upd_keys k;
    if (const int st = wrapper_args(keys, form, param1, param2, &k); st != UPD_OK) return st;
    if (wrapper == nullptr) return int{UPD_ERROR_ARGUMENT};
    return place_state(nullptr, wrapper, k, form, param1, param2);
  });
}

void upd_wrapper_free(upd_wrapper* wrapper) { free_state(wrapper); }

int upd_wrapper_reset(upd_wrapper* wrapper) { return reset_state(wrapper); }

int upd_wrapper_update(upd_wrapper* wrapper, const void* in, size_t in_size, void* out,
                       size_t out_capacity) {
  return guarded([&] {
    if (wrapper == nullptr || (in == nullptr && in_size != 0) ||
        (out == nullptr && out_capacity != 0)) {
      return int{UPD_ERROR_ARGUMENT};
    }
    if (wrapper->finished) return int{UPD_ERROR_STATE};
    // Output is as long as input, and a piece is wrapped whole or not at all. A refusal here
    // leaves the encoder as it was, so the same piece can be given again.
    if (out_capacity < in_size) return int{UPD_ERROR_OUTPUT_SIZE};
    // Every accepted piece passed this test, so length() never exceeds the limit and the
    // subtraction cannot wrap. With 10 bytes left, a piece of 11 is refused.
    if (in_size > UPD_MAX_BODY_LENGTH - wrapper->encoder.length()) return int{UPD_ERROR_TOO_LARGE};
    // `out` may be `in` itself, to wrap in place.
    through_blocks(bytes(in), in_size, bytes(out),
                   [&](std::span<std::uint8_t> block) { wrapper->encoder.update(block); });
    return int{UPD_OK};
  });
}

int upd_wrapper_finish(upd_wrapper* wrapper, void* header, size_t header_capacity,
                       size_t* header_size) {
  return guarded([&] {
    if (wrapper == nullptr || header_size == nullptr || (header == nullptr && header_capacity)) {
      return int{UPD_ERROR_ARGUMENT};
    }
    *header_size = 0;
    if (wrapper->finished) return int{UPD_ERROR_STATE};
    // The header exists only after the whole body, so a caller that writes a stream must leave
    // room for it in front and fill it in at the end.
    const std::span<const std::uint8_t> bytes_out = wrapper->encoder.header();
    // Leaves `finished` unset, so the call can be repeated with a larger buffer.
    if (header_capacity < bytes_out.size()) return int{UPD_ERROR_OUTPUT_SIZE};
    std::memcpy(header, bytes_out.data(), bytes_out.size());
    wrapper->finished = true;
    *header_size = bytes_out.size();
    return int{UPD_OK};
  });
}

// Key files (1.1): the programs' one parser, over a caller's text.
int upd_keys_parse(const void* text, size_t size, const upd_keys* base, upd_keys* keys,
                   upd_keys_error* error) {
  return guarded([&] {
    // `keys` is only written to, but its `size` must be set by the caller beforehand, as must that
    // of `error` when given.
    if ((text == nullptr && size != 0) || keys == nullptr || keys->size < sizeof(upd_keys) ||
        (error != nullptr && error->size < sizeof(upd_keys_error))) {
      return int{UPD_ERROR_ARGUMENT};
    }
    upd_keys from;
    // A NULL `base` selects the built-in set. `values` starts out as the base set before the
    // parser gets it.
    if (const int st = take_keys(base, &from); st != UPD_OK) return st;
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
        // Line numbers beyond 32 bits are held at UINT32_MAX instead of wrapping to a small,
        // misleading one.
        error->line = static_cast<std::uint32_t>(std::min<std::size_t>(fault.line, UINT32_MAX));
        // A reason too long for the array is cut, with one byte kept for the terminating NUL.
        const std::size_t n = std::min(fault.reason().size(), sizeof(error->reason) - 1);
        std::memcpy(error->reason, fault.reason().data(), n);
        error->reason[n] = '\0';
      }
      // `*keys` has not been touched at this point, so a faulty text leaves the caller's set as it
      // was.
      return int{UPD_ERROR_KEYS};
    }
    upd_keys out{};
    out.size = sizeof(upd_keys);
    std::copy(values.key_a.begin(), values.key_a.end(), out.key_a);
    std::copy(values.key_b.begin(), values.key_b.end(), out.key_b);
    std::copy(values.xkey_1.begin(), values.xkey_1.end(), out.xkey_1);
    std::copy(values.xkey_2.begin(), values.xkey_2.end(), out.xkey_2);
    std::copy(values.xtag.begin(), values.xtag.end(), out.xtag);
    // As in put_info(), the caller's own `size` survives the assignment.
    const std::uint32_t caller_size = keys->size;
    *keys = out;
    keys->size = caller_size;
    // Cleared on success, so that no fault from an earlier call remains in the struct.
    if (error != nullptr) {
      error->line = 0;
      error->reason[0] = '\0';
    }
    return int{UPD_OK};
  });
}

}  // extern "C"
