// The C API over the codec: argument checks, the two state objects, and the error codes at the
// boundary, which no exception crosses.
#include "upd/upd.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <new>
#include <span>

#include "codec/crc.h"
#include "codec/header.h"
#include "codec/scramble.h"
#include "codec/stream_crc.h"
#include "generated/build_keys.h"

namespace {

using namespace upd;

// The part of the extended tag that marks the form: XTAG and its terminating zero, scrambled.
constexpr std::size_t MARK_SIZE = 8;
static_assert(MARK_SIZE == sizeof(upd_keys{}.xtag) + 1);
static_assert(codec::UPDATE_HEADER_SIZE == UPD_BASIC_HEADER_SIZE);
static_assert(codec::EXTENDED_HEADER_SIZE == UPD_EXTENDED_HEADER_SIZE);
static_assert(codec::MAX_BODY_LENGTH == UPD_MAX_BODY_LENGTH);

// Pieces small enough to stay in cache between the copy, the scrambler and the checksum.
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
codec::Key key(const std::uint8_t (&k)[N]) {
  return codec::Key(k, N);
}

template <std::size_t N>
bool has_zero(const std::uint8_t (&k)[N]) {
  return std::find(k, k + N, 0) != k + N;
}

// Picks the built-in set for NULL and checks a caller's set.
int take_keys(const upd_keys* given, upd_keys* keys) {
  if (given == nullptr) given = &BUILTIN;
  if (given->size < offsetof(upd_keys, xtag) + sizeof(given->xtag)) return UPD_ERROR_KEYS;
  if (has_zero(given->key_a) || has_zero(given->key_b) || has_zero(given->xkey_1) ||
      has_zero(given->xkey_2) || has_zero(given->xtag)) {
    return UPD_ERROR_KEYS;
  }
  *keys = *given;
  keys->size = sizeof(upd_keys);
  return UPD_OK;
}

bool valid_form(int form) {
  return form == UPD_FORM_UNKNOWN || form == UPD_FORM_BASIC || form == UPD_FORM_EXTENDED;
}

std::array<std::uint8_t, MARK_SIZE> mark_of(const upd_keys& k) {
  const auto tag = codec::make_tag(key(k.xtag), key(k.xkey_1));
  std::array<std::uint8_t, MARK_SIZE> mark{};
  std::copy_n(tag.begin(), MARK_SIZE, mark.begin());
  return mark;
}

// A key stream whose window lives inside this object, so that building it allocates nothing.
struct LocalStream {
  explicit LocalStream(codec::Key first, codec::Key second)
      : stream(codec::make_key_stream(first, second, &memory)) {}
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;

  // One period of two keys of at most 8 bytes (56) and the kernels' reach behind it.
  alignas(std::max_align_t) std::byte arena[256];
  std::pmr::monotonic_buffer_resource memory{arena, sizeof(arena),
                                             std::pmr::null_memory_resource()};
  codec::KeyStream stream;
};

const codec::KeyStream& stream_of(int form, const LocalStream& basic, const LocalStream& extended) {
  return form == UPD_FORM_EXTENDED ? extended.stream : basic.stream;
}

upd_info blank_info() {
  upd_info i{};
  i.size = sizeof(upd_info);
  return i;
}

// Copies `from` to a caller's struct that carries its own size.
int put_info(upd_info* to, const upd_info& from) {
  if (to == nullptr) return UPD_OK;
  if (to->size < sizeof(upd_info)) return UPD_ERROR_ARGUMENT;
  const std::uint32_t size = to->size;
  *to = from;
  to->size = size;
  return UPD_OK;
}

// Reads the header from the first `size` bytes, as upd_inspect describes.
int parse(const upd_keys& k, int form, const std::uint8_t* data, std::size_t size, upd_info* info) {
  *info = blank_info();
  const std::array<std::uint8_t, MARK_SIZE> mark = mark_of(k);
  const std::size_t seen = std::min(size, MARK_SIZE);
  const bool marked = std::equal(mark.begin(), mark.begin() + seen, data);
  if (form == UPD_FORM_UNKNOWN) {
    if (marked && seen < MARK_SIZE) return UPD_ERROR_TRUNCATED;
    form = marked ? UPD_FORM_EXTENDED : UPD_FORM_BASIC;
  }
  info->form = form;
  if (form == UPD_FORM_EXTENDED) {
    info->header_size = UPD_EXTENDED_HEADER_SIZE;
    if (!marked) return UPD_ERROR_FORM;
    if (size < UPD_EXTENDED_HEADER_SIZE) return UPD_ERROR_TRUNCATED;
    const codec::ExtendedHeader h = codec::decode_extended_header(
        std::span<const std::uint8_t, codec::EXTENDED_HEADER_SIZE>(data, UPD_EXTENDED_HEADER_SIZE));
    info->body_length = h.body_length;
    info->checksum = h.checksum;
    info->param1 = h.param1;
    info->param2 = h.param2;
    return UPD_OK;
  }
  info->header_size = UPD_BASIC_HEADER_SIZE;
  if (size < UPD_BASIC_HEADER_SIZE) return UPD_ERROR_TRUNCATED;
  const codec::UpdateHeader h = codec::decode_update_header(
      std::span<const std::uint8_t, codec::UPDATE_HEADER_SIZE>(data, UPD_BASIC_HEADER_SIZE));
  info->body_length = h.body_length;
  info->checksum = h.checksum;
  return UPD_OK;
}

// Copies `n` body bytes that start at body position `pos` to `out`, unscrambles them there and
// continues the checksum `crc` over the result; one block at a time, while it is in cache.
std::uint16_t restore_into(const codec::KeyStream& stream, std::uint64_t pos,
                           const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                           std::uint16_t crc) {
  for (std::size_t at = 0; at < n;) {
    const std::span<std::uint8_t> block(out + at, std::min(BLOCK, n - at));
    std::memcpy(block.data(), in + at, block.size());
    codec::scramble_body(stream, pos + at, block);
    crc = codec::crc_update(crc, block);
    at += block.size();
  }
  return crc;
}

// The wrapping direction: the checksum is of the plain bytes, taken before they are scrambled.
// `out` may be `in`.
std::uint16_t wrap_into(const codec::KeyStream& stream, std::uint64_t pos, const std::uint8_t* in,
                        std::size_t n, std::uint8_t* out, std::uint16_t crc) {
  for (std::size_t at = 0; at < n;) {
    const std::span<std::uint8_t> block(out + at, std::min(BLOCK, n - at));
    if (out != in) std::memcpy(block.data(), in + at, block.size());
    crc = codec::crc_update(crc, block);
    codec::scramble_body(stream, pos + at, block);
    at += block.size();
  }
  return crc;
}

std::size_t header_size_of(int form) {
  return form == UPD_FORM_EXTENDED ? UPD_EXTENDED_HEADER_SIZE : UPD_BASIC_HEADER_SIZE;
}

// The header bytes of a finished body, into `out` (room for header_size_of(form) bytes).
void write_header(const upd_keys& k, int form, std::int16_t param1, std::int16_t param2,
                  std::uint32_t length, std::uint16_t crc, std::uint8_t* out) {
  if (form == UPD_FORM_EXTENDED) {
    codec::ExtendedHeader h;
    h.tag = codec::make_tag(key(k.xtag), key(k.xkey_1));
    h.body_length = length;
    h.checksum = crc;
    h.param1 = param1;
    h.param2 = param2;
    const auto bytes = codec::encode_header(h);
    std::copy(bytes.begin(), bytes.end(), out);
  } else {
    const auto bytes = codec::encode_header(codec::UpdateHeader{length, crc});
    std::copy(bytes.begin(), bytes.end(), out);
  }
}

// Runs an entry point's body, mapping anything thrown to an error code.
template <typename F>
int guarded(F&& body) noexcept {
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
  return memory != nullptr && memory_size >= sizeof(T) &&
         reinterpret_cast<std::uintptr_t>(memory) % alignof(T) == 0;
}

}  // namespace

struct upd_restorer {
  upd_restorer(const upd_keys& k, int form, std::uint32_t max, bool owned)
      : owned(owned),
        keys(k),
        form(form),
        max_body_length(max == 0 ? UPD_MAX_BODY_LENGTH : max),
        basic(key(k.key_a), key(k.key_b)),
        extended(key(k.xkey_1), key(k.xkey_2)) {
    reset();
  }

  void reset() {
    have = 0;
    info = blank_info();
    if (form != UPD_FORM_UNKNOWN) {
      info.form = form;
      info.header_size = static_cast<std::uint32_t>(header_size_of(form));
    }
    header_done = false;
    pending_at = 0;
    done = 0;
    crc = 0;
    error = UPD_OK;
    finished = false;
  }

  const bool owned;
  const upd_keys keys;
  const int form;
  const std::uint32_t max_body_length;
  const LocalStream basic;
  const LocalStream extended;

  std::array<std::uint8_t, UPD_MAX_HEADER_SIZE> head;
  std::size_t have;  // bytes in `head`
  upd_info info;     // what the header says so far
  bool header_done;
  std::size_t pending_at;  // body bytes taken into `head` with the header start here
  std::uint64_t done;      // body bytes given out
  std::uint16_t crc;       // of the body given out
  int error;               // sticky
  bool finished;
};

struct upd_wrapper {
  upd_wrapper(const upd_keys& k, int form, std::int16_t param1, std::int16_t param2, bool owned)
      : owned(owned),
        keys(k),
        form(form),
        param1(param1),
        param2(param2),
        stream(form == UPD_FORM_EXTENDED ? key(k.xkey_1) : key(k.key_a),
               form == UPD_FORM_EXTENDED ? key(k.xkey_2) : key(k.key_b)) {
    reset();
  }

  void reset() {
    length = 0;
    crc = 0;
    finished = false;
  }

  const bool owned;
  const upd_keys keys;
  const int form;
  const std::int16_t param1;
  const std::int16_t param2;
  const LocalStream stream;

  std::uint64_t length;
  std::uint16_t crc;
  bool finished;
};

namespace {

// Takes bytes from `in` into the restorer: header bytes first, then body bytes restored into
// `out` as far as `room` allows, then trailing bytes, which are dropped.
struct Feed {
  const std::uint8_t* in;
  std::size_t left;
  std::size_t used = 0;
  std::uint8_t* out;
  std::size_t room;
  std::size_t written = 0;
};

// Restores up to `n` body bytes from `src`; returns how many were taken.
std::size_t take_body(upd_restorer* r, const std::uint8_t* src, std::size_t n, Feed& f) {
  const std::uint64_t body_left = r->info.body_length - r->done;
  const std::size_t b = static_cast<std::size_t>(std::min<std::uint64_t>({n, body_left, f.room}));
  r->crc = restore_into(stream_of(r->info.form, r->basic, r->extended), r->done, src, b,
                        f.out + f.written, r->crc);
  r->done += b;
  f.written += b;
  f.room -= b;
  return b;
}

int feed(upd_restorer* r, Feed& f) {
  while (!r->header_done && f.left > 0) {
    const std::size_t need = r->info.form == UPD_FORM_UNKNOWN ? MARK_SIZE : r->info.header_size;
    const std::size_t take = std::min(f.left, need - r->have);
    std::memcpy(r->head.data() + r->have, f.in + f.used, take);
    r->have += take;
    f.used += take;
    f.left -= take;
    const int st = parse(r->keys, r->form, r->head.data(), r->have, &r->info);
    if (st == UPD_ERROR_TRUNCATED) continue;
    if (st != UPD_OK) return r->error = st;
    if (r->info.body_length > r->max_body_length) return r->error = UPD_ERROR_TOO_LARGE;
    r->header_done = true;
    r->pending_at = r->info.header_size;
  }
  if (!r->header_done) return UPD_OK;
  // Bytes that were read as a possible extended mark and belong to a basic body.
  if (r->pending_at < r->have) {
    r->pending_at += take_body(r, r->head.data() + r->pending_at, r->have - r->pending_at, f);
    if (r->done == r->info.body_length) r->pending_at = r->have;  // the rest trails the body
    if (r->pending_at < r->have) return UPD_OK;
  }
  const std::size_t b = take_body(r, f.in + f.used, f.left, f);
  f.used += b;
  f.left -= b;
  if (r->done == r->info.body_length) {
    f.used += f.left;  // trailing bytes
    f.left = 0;
  }
  return UPD_OK;
}

int restorer_result(const upd_restorer* r) {
  if (r->error != UPD_OK) return r->error;
  if (!r->header_done || r->done < r->info.body_length) return UPD_ERROR_TRUNCATED;
  return r->crc == r->info.checksum ? UPD_OK : UPD_ERROR_CHECKSUM;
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
    default:
      return "unknown error";
  }
}

const upd_keys* upd_builtin_keys(void) { return &BUILTIN; }

int upd_inspect(const upd_keys* keys, int form, const void* data, size_t size, upd_info* info) {
  return guarded([&] {
    upd_keys k;
    if (const int st = take_keys(keys, &k); st != UPD_OK) return st;
    if (!valid_form(form) || info == nullptr || (data == nullptr && size != 0)) {
      return int{UPD_ERROR_ARGUMENT};
    }
    if (info->size < sizeof(upd_info)) return int{UPD_ERROR_ARGUMENT};
    upd_info found;
    const int st = parse(k, form, bytes(data), size, &found);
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
    upd_info found;
    int st = parse(k, form, bytes(data), size, &found);
    put_info(info, found);
    if (st != UPD_OK) return st;
    const std::size_t behind = size - found.header_size;
    if (behind < found.body_length) return int{UPD_ERROR_TRUNCATED};
    const LocalStream stream = found.form == UPD_FORM_EXTENDED
                                   ? LocalStream(key(k.xkey_1), key(k.xkey_2))
                                   : LocalStream(key(k.key_a), key(k.key_b));
    // The checksum is linear: that of the plain content is the body's XOR the key stream's.
    const std::uint16_t crc = static_cast<std::uint16_t>(
        codec::crc_update(0, std::span(bytes(data) + found.header_size, found.body_length)) ^
        codec::key_stream_crc(stream.stream, found.body_length));
    return crc == found.checksum ? int{UPD_OK} : int{UPD_ERROR_CHECKSUM};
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
    upd_info found;
    int st = parse(k, form, bytes(data), size, &found);
    put_info(info, found);
    if (st != UPD_OK) return st;
    if (size - found.header_size < found.body_length) return int{UPD_ERROR_TRUNCATED};
    if (out_capacity < found.body_length) return int{UPD_ERROR_OUTPUT_SIZE};
    const LocalStream stream = found.form == UPD_FORM_EXTENDED
                                   ? LocalStream(key(k.xkey_1), key(k.xkey_2))
                                   : LocalStream(key(k.key_a), key(k.key_b));
    const std::uint16_t crc = restore_into(stream.stream, 0, bytes(data) + found.header_size,
                                           found.body_length, bytes(out), 0);
    *out_size = found.body_length;
    return crc == found.checksum ? int{UPD_OK} : int{UPD_ERROR_CHECKSUM};
  });
}

size_t upd_wrap_bound(int form, size_t size) {
  if (form != UPD_FORM_BASIC && form != UPD_FORM_EXTENDED) return 0;
  if (size > UPD_MAX_BODY_LENGTH) return 0;
  return header_size_of(form) + size;
}

int upd_wrap(const upd_keys* keys, int form, int16_t param1, int16_t param2, const void* data,
             size_t size, void* out, size_t out_capacity, size_t* out_size) {
  return guarded([&] {
    upd_keys k;
    if (const int st = take_keys(keys, &k); st != UPD_OK) return st;
    if ((form != UPD_FORM_BASIC && form != UPD_FORM_EXTENDED) ||
        (form == UPD_FORM_BASIC && (param1 != 0 || param2 != 0)) ||
        (data == nullptr && size != 0) || out_size == nullptr) {
      return int{UPD_ERROR_ARGUMENT};
    }
    *out_size = 0;
    if (size > UPD_MAX_BODY_LENGTH) return int{UPD_ERROR_TOO_LARGE};
    const std::size_t header_size = header_size_of(form);
    if (out == nullptr || out_capacity < header_size + size) return int{UPD_ERROR_OUTPUT_SIZE};
    const LocalStream stream = form == UPD_FORM_EXTENDED ? LocalStream(key(k.xkey_1), key(k.xkey_2))
                                                         : LocalStream(key(k.key_a), key(k.key_b));
    const std::uint16_t crc =
        wrap_into(stream.stream, 0, bytes(data), size, bytes(out) + header_size, 0);
    write_header(k, form, param1, param2, static_cast<std::uint32_t>(size), crc, bytes(out));
    *out_size = header_size + size;
    return int{UPD_OK};
  });
}

size_t upd_restorer_size(void) { return sizeof(upd_restorer); }

int upd_restorer_init(void* memory, size_t memory_size, const upd_keys* keys, int form,
                      uint32_t max_body_length, upd_restorer** restorer) {
  return guarded([&] {
    upd_keys k;
    if (const int st = take_keys(keys, &k); st != UPD_OK) return st;
    if (!valid_form(form) || restorer == nullptr || !fits<upd_restorer>(memory, memory_size)) {
      return int{UPD_ERROR_ARGUMENT};
    }
    *restorer = new (memory) upd_restorer(k, form, max_body_length, false);
    return int{UPD_OK};
  });
}

int upd_restorer_create(const upd_keys* keys, int form, uint32_t max_body_length,
                        upd_restorer** restorer) {
  return guarded([&] {
    upd_keys k;
    if (const int st = take_keys(keys, &k); st != UPD_OK) return st;
    if (!valid_form(form) || restorer == nullptr) return int{UPD_ERROR_ARGUMENT};
    void* memory = ::operator new(sizeof(upd_restorer), std::nothrow);
    if (memory == nullptr) return int{UPD_ERROR_MEMORY};
    *restorer = new (memory) upd_restorer(k, form, max_body_length, true);
    return int{UPD_OK};
  });
}

void upd_restorer_free(upd_restorer* restorer) {
  if (restorer == nullptr) return;
  const bool owned = restorer->owned;
  restorer->~upd_restorer();
  if (owned) ::operator delete(restorer);
}

int upd_restorer_reset(upd_restorer* restorer) {
  if (restorer == nullptr) return UPD_ERROR_ARGUMENT;
  restorer->reset();
  return UPD_OK;
}

int upd_restorer_update(upd_restorer* restorer, const void* in, size_t in_size, size_t* in_used,
                        void* out, size_t out_capacity, size_t* out_size) {
  return guarded([&] {
    if (restorer == nullptr || in_used == nullptr || out_size == nullptr ||
        (in == nullptr && in_size != 0) || (out == nullptr && out_capacity != 0)) {
      return int{UPD_ERROR_ARGUMENT};
    }
    *in_used = 0;
    *out_size = 0;
    if (restorer->error != UPD_OK) return restorer->error;
    if (restorer->finished) return int{UPD_ERROR_STATE};
    Feed f{bytes(in), in_size, 0, bytes(out), out_capacity, 0};
    const int st = feed(restorer, f);
    *in_used = f.used;
    *out_size = f.written;
    return st;
  });
}

int upd_restorer_finish(upd_restorer* restorer, upd_info* info) {
  return guarded([&] {
    if (restorer == nullptr) return int{UPD_ERROR_ARGUMENT};
    if (info != nullptr && info->size < sizeof(upd_info)) return int{UPD_ERROR_ARGUMENT};
    restorer->finished = true;
    put_info(info, restorer->info);
    return restorer_result(restorer);
  });
}

int upd_restorer_header(const upd_restorer* restorer, upd_info* info) {
  if (restorer == nullptr || info == nullptr || info->size < sizeof(upd_info)) {
    return UPD_ERROR_ARGUMENT;
  }
  put_info(info, restorer->info);
  if (restorer->error != UPD_OK) return restorer->error;
  return restorer->header_done ? UPD_OK : UPD_ERROR_TRUNCATED;
}

size_t upd_wrapper_size(void) { return sizeof(upd_wrapper); }

namespace {

int wrapper_args(const upd_keys* keys, int form, int16_t param1, int16_t param2, upd_keys* k) {
  if (const int st = take_keys(keys, k); st != UPD_OK) return st;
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
    if (wrapper == nullptr || !fits<upd_wrapper>(memory, memory_size)) {
      return int{UPD_ERROR_ARGUMENT};
    }
    *wrapper = new (memory) upd_wrapper(k, form, param1, param2, false);
    return int{UPD_OK};
  });
}

int upd_wrapper_create(const upd_keys* keys, int form, int16_t param1, int16_t param2,
                       upd_wrapper** wrapper) {
  return guarded([&] {
    upd_keys k;
    if (const int st = wrapper_args(keys, form, param1, param2, &k); st != UPD_OK) return st;
    if (wrapper == nullptr) return int{UPD_ERROR_ARGUMENT};
    void* memory = ::operator new(sizeof(upd_wrapper), std::nothrow);
    if (memory == nullptr) return int{UPD_ERROR_MEMORY};
    *wrapper = new (memory) upd_wrapper(k, form, param1, param2, true);
    return int{UPD_OK};
  });
}

void upd_wrapper_free(upd_wrapper* wrapper) {
  if (wrapper == nullptr) return;
  const bool owned = wrapper->owned;
  wrapper->~upd_wrapper();
  if (owned) ::operator delete(wrapper);
}

int upd_wrapper_reset(upd_wrapper* wrapper) {
  if (wrapper == nullptr) return UPD_ERROR_ARGUMENT;
  wrapper->reset();
  return UPD_OK;
}

int upd_wrapper_update(upd_wrapper* wrapper, const void* in, size_t in_size, void* out,
                       size_t out_capacity) {
  return guarded([&] {
    if (wrapper == nullptr || (in == nullptr && in_size != 0) ||
        (out == nullptr && out_capacity != 0)) {
      return int{UPD_ERROR_ARGUMENT};
    }
    if (wrapper->finished) return int{UPD_ERROR_STATE};
    if (out_capacity < in_size) return int{UPD_ERROR_OUTPUT_SIZE};
    if (in_size > UPD_MAX_BODY_LENGTH - wrapper->length) return int{UPD_ERROR_TOO_LARGE};
    wrapper->crc = wrap_into(wrapper->stream.stream, wrapper->length, bytes(in), in_size,
                             bytes(out), wrapper->crc);
    wrapper->length += in_size;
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
    const std::size_t size = header_size_of(wrapper->form);
    if (header_capacity < size) return int{UPD_ERROR_OUTPUT_SIZE};
    write_header(wrapper->keys, wrapper->form, wrapper->param1, wrapper->param2,
                 static_cast<std::uint32_t>(wrapper->length), wrapper->crc, bytes(header));
    wrapper->finished = true;
    *header_size = size;
    return int{UPD_OK};
  });
}

}  // extern "C"
