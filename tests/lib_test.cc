// The C API of libupd: every entry point against the slow model and the programs' files, the
// streams fed in pieces of every size, every error code, and states that allocate nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "generated/version.h"
#include "tests/support/harness.h"
#include "tests/support/keys.h"
#include "tests/support/model.h"
#include "upd/upd.h"

// Every heap allocation of the test process is counted, and can be made to fail: this executable
// interposes malloc and its kin for itself and for every library it loads, libupd among them
// (operator new reaches them too). Not in a sanitized build, whose runtime owns the heap.
namespace {
// Counts attempts, refused ones included. It is atomic because malloc may be called on any thread,
// and initialized at compile time, so that it is ready for allocations made before this file's
// dynamic initialization.
std::atomic<long> allocations{0};
// While this is set, each allocation function below returns failure. A test must build its strings
// and other heap data before setting it and clear it before it allocates again.
std::atomic<bool> fail_allocations{false};
}  // namespace

#ifndef UPD_SANITIZE
namespace {
// The count goes up before the flag is looked at; the arithmetic in OnlyCreateAndCopyAllocate, six
// refused calls giving six more, depends on that order.
bool allocation_allowed() {
  ++allocations;
  return !fail_allocations;
}
}  // namespace

extern "C" {
// glibc's own entry points. The functions below must call these, as calling malloc or calloc from
// here would come back to the replacements and recurse without end. free is not replaced, since
// the blocks still come from glibc's heap.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) { return allocation_allowed() ? __libc_malloc(size) : nullptr; }
void* calloc(std::size_t count, std::size_t size) {
  return allocation_allowed() ? __libc_calloc(count, size) : nullptr;
}
// A refused call leaves p alone, so the old block stays valid, as the C standard asks of a failing
// realloc.
void* realloc(void* p, std::size_t size) {
  return allocation_allowed() ? __libc_realloc(p, size) : nullptr;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return allocation_allowed() ? __libc_memalign(alignment, size) : nullptr;
}
void* memalign(std::size_t alignment, std::size_t size) {
  return allocation_allowed() ? __libc_memalign(alignment, size) : nullptr;
}
// Unlike its kin this one reports failure by its return value, and it writes *out only on success.
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* p = allocation_allowed() ? __libc_memalign(alignment, size) : nullptr;
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace upd::test {
namespace {

using Bytes = std::string;

const void* ptr(const Bytes& b) { return b.data(); }

// The rest is zeroed, so a field the library leaves alone reads as 0. size has to be filled in
// before a call: one byte less than sizeof(upd_info) already gives UPD_ERROR_ARGUMENT.
upd_info new_info() {
  upd_info i{};
  i.size = sizeof(upd_info);
  return i;
}

// A key set unlike the built-in one, and the model's view of it.
upd_keys other_keys() {
  // Zeroing first gives the padding a known value. The five keys take 8 + 7 + 7 + 6 + 7 = 35 of
  // the struct's 40 bytes, and none may hold a zero byte, or the library answers UPD_ERROR_KEYS.
  upd_keys k{};
  k.size = sizeof(upd_keys);
  const std::uint8_t a[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const std::uint8_t b[7] = {0xf1, 0xe2, 0xd3, 0xc4, 0xb5, 0xa6, 0x97};
  const std::uint8_t x1[7] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07};
  const std::uint8_t x2[6] = {0x7f, 0x6e, 0x5d, 0x4c, 0x3b, 0x2a};
  const std::uint8_t t[7] = {0x41, 0x42, 0x43, 0x44, 0x45, 0xfe, 0x80};
  std::memcpy(k.key_a, a, 8);
  std::memcpy(k.key_b, b, 7);
  std::memcpy(k.xkey_1, x1, 7);
  std::memcpy(k.xkey_2, x2, 6);
  std::memcpy(k.xtag, t, 7);
  return k;
}

// N is deduced from the array, so the key's full length goes into the string; the keys have no
// terminator and cannot be read as C strings.
template <std::size_t N>
std::string s(const std::uint8_t (&k)[N]) {
  return std::string(reinterpret_cast<const char*>(k), N);
}

// The model's wrapped file for `keys` (NULL: the built-in set).
Bytes model_wrap(const upd_keys* keys, int form, const Bytes& plain, std::int16_t p1 = 0,
                 std::int16_t p2 = 0) {
  // The library takes NULL for its built-in set, so the model is given the same keys by looking
  // them up here.
  const upd_keys& k = keys ? *keys : *upd_builtin_keys();
  // The basic header has no place for parameters, so p1 and p2 are left out on this path.
  if (form == UPD_FORM_BASIC) return model::wrap_basic(plain, s(k.key_a), s(k.key_b));
  return model::wrap_extended(plain, s(k.xtag), s(k.xkey_1), s(k.xkey_2), p1, p2);
}

// Wraps in one call and demands that the size written equals upd_wrap_bound, so the bound is the
// exact file size: 9 for three bytes in the basic form. EXPECT is used because ASSERT cannot leave
// a function that returns a value.
Bytes wrap(const upd_keys* keys, int form, const Bytes& plain, std::int16_t p1 = 0,
           std::int16_t p2 = 0) {
  Bytes out(upd_wrap_bound(form, plain.size()), '\0');
  std::size_t n = 0;
  EXPECT_EQ(upd_wrap(keys, form, p1, p2, plain.data(), plain.size(), out.data(), out.size(), &n),
            UPD_OK);
  EXPECT_EQ(n, out.size());
  return out;
}

struct Restored {
  int status;
  Bytes plain;
  upd_info info;
};

// The output is as large as the whole file, which is more than any body in it, so room is not what
// limits the result. It is then cut to the count the library reports, 0 for a truncated file.
Restored restore(const upd_keys* keys, int form, const Bytes& file) {
  Restored r{0, Bytes(file.size(), '\0'), new_info()};
  std::size_t n = 0;
  r.status =
      upd_restore(keys, form, ptr(file), file.size(), r.plain.data(), r.plain.size(), &n, &r.info);
  r.plain.resize(n);
  return r;
}

// The input has ended: a byte held back as a possible mark comes out into `plain`, then the
// verdict into `info`.
int end_and_finish(upd_restorer* st, Bytes* plain, upd_info* info) {
  char last[2];
  std::size_t n = 0;
  // This has to come before upd_restorer_finish, which answers UPD_ERROR_OUTPUT_SIZE as long as a
  // held-back byte has not been handed out. If it fails, its own status is returned and info stays
  // as it was.
  const int status = upd_restorer_end(st, last, sizeof last, &n);
  plain->append(last, n);
  return status == UPD_OK ? upd_restorer_finish(st, info) : status;
}

// The restorer fed `file` in pieces of `piece` bytes, each with room for exactly its own size
// plus `slack`, feeding again what a full output left over.
Restored stream_restore(upd_restorer* st, const Bytes& file, std::size_t piece,
                        std::size_t slack = 2) {
  Restored r{0, Bytes(), new_info()};
  std::vector<char> out;
  for (std::size_t at = 0; at < file.size();) {
    const std::size_t n = std::min(piece, file.size() - at);
    // The buffer is filled anew for each piece, so bytes left from the last round cannot pass for
    // new output.
    out.assign(n + slack, '\x55');
    std::size_t used = 0, written = 0;
    const int st_update =
        upd_restorer_update(st, file.data() + at, n, &used, out.data(), out.size(), &written);
    // An error ends the run without the closing calls, so info keeps the values from new_info().
    if (st_update != UPD_OK) {
      r.status = st_update;
      return r;
    }
    // One input byte can bring out two: when the eighth byte shows that a file is not extended,
    // the seventh, held back until then, comes out with it. Two bytes of slack cover this, so the
    // piece must be taken whole.
    if (slack >= 2) {
      EXPECT_EQ(used, n);
    }
    // A restorer of 1.0 returns UPD_OK even when it takes and gives nothing. Without this stop the
    // loop would offer the same bytes for ever.
    if (used + written == 0) {
      ADD_FAILURE() << "no progress at byte " << at;
      r.status = -1;
      return r;
    }
    // Only the bytes reported as written are kept, and the next piece starts at the first byte not
    // taken, which may lie inside this one when the output was full.
    r.plain.append(out.data(), written);
    at += used;
  }
  r.status = end_and_finish(st, &r.plain, &r.info);
  return r;
}

// What a restorer made for 1.1 does with `file` in pieces of `piece` bytes and room for
// `room` more than each: the content, the verdict, and the bytes it left behind the body.
struct Streamed {
  int status;
  Bytes plain;
  // Input after the body that the restorer did not count as used; empty when the body ends the
  // file or was never completed.
  Bytes behind;
  upd_info info;
};

// Feeds pieces until the restorer reports UPD_END or the file runs out, then asks for the verdict.
// It also serves restorers of 1.0, which do not return UPD_END and take trailing bytes as well, so
// behind stays empty for them.
Streamed stream_restore_v(upd_restorer* st, const Bytes& file, std::size_t piece,
                          std::size_t room = 2) {
  Streamed r{UPD_OK, Bytes(), Bytes(), new_info()};
  std::vector<char> out;
  std::size_t at = 0;
  while (at < file.size()) {
    const std::size_t n = std::min(piece, file.size() - at);
    out.assign(n + room, '\x55');
    std::size_t used = 0, written = 0;
    const int got =
        upd_restorer_update(st, file.data() + at, n, &used, out.data(), out.size(), &written);
    // The output is kept before the status is looked at, because the call that returns UPD_END can
    // also deliver the last of the body.
    r.plain.append(out.data(), written);
    at += used;
    if (got == UPD_END) break;
    if (got != UPD_OK) {
      r.status = got;
      EXPECT_EQ(upd_restorer_finish(st, &r.info), got);  // the error stays, with the header's form
      return r;
    }
  }
  // With the whole file taken, at equals its size and substr gives an empty string. After a break
  // it gives what follows the body, including the rest of the current piece.
  r.behind = file.substr(at);
  // The closing calls are the same after UPD_END and after a file that ran out; a body cut short
  // is found here, as UPD_ERROR_TRUNCATED.
  r.status = end_and_finish(st, &r.plain, &r.info);
  return r;
}

// Returns the file a streaming caller would assemble. The header depends on the whole body, so it
// comes last from the library and is put in front here. Empty content makes no update call and
// yields a header alone.
Bytes stream_wrap(upd_wrapper* w, const Bytes& plain, std::size_t piece) {
  Bytes body;
  std::vector<char> out;
  for (std::size_t at = 0; at < plain.size(); at += piece) {
    const std::size_t n = std::min(piece, plain.size() - at);
    out.resize(n);
    // The scrambled body has the length of its input, so an output of exactly n bytes is enough.
    EXPECT_EQ(upd_wrapper_update(w, plain.data() + at, n, out.data(), n), UPD_OK);
    body.append(out.data(), n);
  }
  char header[UPD_MAX_HEADER_SIZE];
  std::size_t hs = 0;
  EXPECT_EQ(upd_wrapper_finish(w, header, sizeof header, &hs), UPD_OK);
  return Bytes(header, hs) + body;
}

TEST(LibVersion, MacrosFunctionsAndTheProjectAgree) {
  EXPECT_STREQ(upd_version_string(), UPD_VERSION_STRING);
  EXPECT_STREQ(upd_version_string(), upd::VERSION);
  EXPECT_EQ(upd_version_number(), static_cast<std::uint32_t>(UPD_VERSION_NUMBER));
  // Two decimal digits each for minor and patch: 1.2.3 would be 10203. The version tests below
  // build on this when they add 1 for a patch and 100 for a minor version.
  EXPECT_EQ(upd_version_number(),
            UPD_VERSION_MAJOR * 10000u + UPD_VERSION_MINOR * 100u + UPD_VERSION_PATCH);
}

TEST(LibErrors, EveryCodeHasItsOwnSentenceAndOthersAreUnknown) {
  std::vector<std::string> seen;
  // The loop relies on the codes running without a gap up to UPD_END. A code added behind UPD_END
  // would need a new bound here and in the check for unknown codes below.
  for (int code = UPD_OK; code <= UPD_END; ++code) {
    const std::string text = upd_strerror(code);
    EXPECT_NE(text, "unknown error") << code;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
    seen.push_back(text);
  }
  for (int code : {-1, UPD_END + 1, 1000}) {
    EXPECT_STREQ(upd_strerror(code), "unknown error");
  }
  // The values are part of the ABI.
  EXPECT_EQ(UPD_ERROR_ARGUMENT, 1);
  EXPECT_EQ(UPD_ERROR_TRUNCATED, 3);
  EXPECT_EQ(UPD_ERROR_CHECKSUM, 4);
  EXPECT_EQ(UPD_ERROR_INTERNAL, 10);
  EXPECT_EQ(UPD_ERROR_VERSION, 11);
  EXPECT_EQ(UPD_ERROR_NO_PROGRESS, 12);
  EXPECT_EQ(UPD_END, 13);
  // Callers put these sizes into the size fields and the library compares them, so a change of
  // layout would turn away programs compiled earlier.
  EXPECT_EQ(sizeof(upd_keys), 40u);
  EXPECT_EQ(sizeof(upd_info), 24u);
}

TEST(LibKeys, BuiltinSetIsTheBuildsAndNullMeansIt) {
  const upd_keys* k = upd_builtin_keys();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->size, sizeof(upd_keys));
  EXPECT_EQ(s(k->key_a), KEY_A);
  EXPECT_EQ(s(k->key_b), KEY_B);
  EXPECT_EQ(s(k->xkey_1), XKEY_1);
  EXPECT_EQ(s(k->xkey_2), XKEY_2);
  EXPECT_EQ(s(k->xtag), XTAG);
  const Bytes plain = random_bytes(100, 1);
  // NULL and a pointer to the built-in set must lead to the same bytes, whichever way the library
  // takes for each.
  EXPECT_EQ(wrap(nullptr, UPD_FORM_BASIC, plain), wrap(k, UPD_FORM_BASIC, plain));
}

// One-shot wrap, verify and restore against the model, both forms, both key sets, lengths at the
// kernels' and blocks' edges.
TEST(LibOneShot, WrapVerifyRestoreMatchTheModel) {
  const upd_keys other = other_keys();
  std::vector<std::size_t> lengths;
  // Each length from 0 to 130 is tried, then lengths next to 4096 and to 131072, and one that goes
  // past two blocks of 131072 bytes.
  for (std::size_t n = 0; n <= 130; ++n) lengths.push_back(n);
  for (std::size_t n : {4095u, 4096u, 131071u, 131072u, 131073u, 300001u}) lengths.push_back(n);
  // The cast gives the list one element type; a bare nullptr beside &other would not compile.
  for (const upd_keys* keys : {static_cast<const upd_keys*>(nullptr), &other}) {
    for (int form : {UPD_FORM_BASIC, UPD_FORM_EXTENDED}) {
      for (std::size_t n : lengths) {
        SCOPED_TRACE(testing::Message() << (keys ? "other" : "built-in") << " keys, form " << form
                                        << ", " << n << " bytes");
        const Bytes plain = random_bytes(n, static_cast<std::uint32_t>(n) + 7);
        // Parameters other than 0 are an argument error for the basic form, so only the extended
        // form gets them; -1 also checks that the sign survives.
        const std::int16_t p1 = form == UPD_FORM_EXTENDED ? 12 : 0;
        const std::int16_t p2 = form == UPD_FORM_EXTENDED ? -1 : 0;
        const Bytes file = wrap(keys, form, plain, p1, p2);
        // The rest of the round reads this file, so a difference from the model ends the test
        // here.
        ASSERT_EQ(file, model_wrap(keys, form, plain, p1, p2));
        upd_info info = new_info();
        // The form is left for the library to find, so this also checks that a basic file is not
        // taken for an extended one, or the reverse.
        EXPECT_EQ(upd_verify(keys, UPD_FORM_UNKNOWN, ptr(file), file.size(), &info), UPD_OK);
        EXPECT_EQ(info.form, form);
        EXPECT_EQ(info.body_length, n);
        EXPECT_EQ(info.checksum, model::crc(plain));
        EXPECT_EQ(info.param1, p1);
        EXPECT_EQ(info.param2, p2);
        for (int asked : {int{UPD_FORM_UNKNOWN}, form}) {
          const Restored r = restore(keys, asked, file);
          EXPECT_EQ(r.status, UPD_OK);
          EXPECT_EQ(r.plain, plain);
        }
        // Trailing bytes are ignored by every reader.
        EXPECT_EQ(restore(keys, form, file + "trailing").plain, plain);
        // The header's body_length decides where the content ends, so one byte more changes
        // nothing. The temporary string lives until the end of the full expression, long enough
        // for the call that reads it.
        EXPECT_EQ(upd_verify(keys, form, ptr(file + "x"), file.size() + 1, nullptr), UPD_OK);
      }
    }
  }
}

// What upd_inspect makes of the first bytes of a file.
TEST(LibInspect, HeadersOfBothFormsAndWhatIsMissing) {
  // 300 does not fit in one byte and -2 is negative, so swapped bytes or a lost sign would show in
  // the parameters read back.
  const Bytes ext = wrap(nullptr, UPD_FORM_EXTENDED, "abc", 300, -2);
  const Bytes basic = wrap(nullptr, UPD_FORM_BASIC, "abc");
  struct Case {
    const char* name;
    Bytes head;
    int asked;
    int status;
    int form;
    // Zero as long as the form is open; once it is known, 6 or 91, even if the header itself is
    // still incomplete. A caller can thus learn how many bytes to read next.
    std::uint32_t header_size;
    std::uint32_t body_length;
  };
  // The mark is 8 bytes long. Seven of them leave the form unknown, while the eighth settles it,
  // with 83 bytes of the header still to come. When the caller names the extended form, a single
  // wrong byte is enough for UPD_ERROR_FORM instead of UPD_ERROR_TRUNCATED. Read as basic, the
  // mark's first four bytes are simply a little-endian body length.
  const Case cases[] = {
      {"empty, either form", "", UPD_FORM_UNKNOWN, UPD_ERROR_TRUNCATED, UPD_FORM_UNKNOWN, 0, 0},
      {"empty, basic", "", UPD_FORM_BASIC, UPD_ERROR_TRUNCATED, UPD_FORM_BASIC, 6, 0},
      {"empty, extended", "", UPD_FORM_EXTENDED, UPD_ERROR_TRUNCATED, UPD_FORM_EXTENDED, 91, 0},
      {"mark's first 7 bytes", ext.substr(0, 7), UPD_FORM_UNKNOWN, UPD_ERROR_TRUNCATED,
       UPD_FORM_UNKNOWN, 0, 0},
      {"the whole mark", ext.substr(0, 8), UPD_FORM_UNKNOWN, UPD_ERROR_TRUNCATED, UPD_FORM_EXTENDED,
       91, 0},
      {"extended header less a byte", ext.substr(0, 90), UPD_FORM_UNKNOWN, UPD_ERROR_TRUNCATED,
       UPD_FORM_EXTENDED, 91, 0},
      {"extended header", ext.substr(0, 91), UPD_FORM_UNKNOWN, UPD_OK, UPD_FORM_EXTENDED, 91, 3},
      {"extended file", ext, UPD_FORM_EXTENDED, UPD_OK, UPD_FORM_EXTENDED, 91, 3},
      {"extended read as basic", ext, UPD_FORM_BASIC, UPD_OK, UPD_FORM_BASIC, 6,
       static_cast<std::uint32_t>(
           static_cast<std::uint8_t>(ext[0]) | static_cast<std::uint8_t>(ext[1]) << 8 |
           static_cast<std::uint8_t>(ext[2]) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(ext[3])) << 24)},
      {"basic file", basic, UPD_FORM_UNKNOWN, UPD_OK, UPD_FORM_BASIC, 6, 3},
      {"basic header less a byte", basic.substr(0, 5), UPD_FORM_UNKNOWN, UPD_ERROR_TRUNCATED,
       UPD_FORM_BASIC, 6, 0},
      {"basic file asked as extended", basic, UPD_FORM_EXTENDED, UPD_ERROR_FORM, UPD_FORM_EXTENDED,
       91, 0},
      {"one byte off the mark", Bytes(1, static_cast<char>(ext[0] ^ 1)), UPD_FORM_EXTENDED,
       UPD_ERROR_FORM, UPD_FORM_EXTENDED, 91, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upd_info info = new_info();
    EXPECT_EQ(upd_inspect(nullptr, c.asked, c.head.data(), c.head.size(), &info), c.status);
    // The call fills in the other fields but must leave the size the caller set.
    EXPECT_EQ(info.size, sizeof(upd_info));
    EXPECT_EQ(info.form, c.form);
    EXPECT_EQ(info.header_size, c.header_size);
    EXPECT_EQ(info.body_length, c.body_length);
    // Checksum and parameters are compared only when the extended header is complete. 0x1EE4 is
    // the checksum of "abc", the content of both files.
    if (c.status == UPD_OK && c.form == UPD_FORM_EXTENDED) {
      EXPECT_EQ(info.checksum, 0x1EE4);
      EXPECT_EQ(info.param1, 300);
      EXPECT_EQ(info.param2, -2);
    }
  }
}

// Damage, shortness and limits give the same verdict through every reader.
// Short bodies and long ones, the built-in keys and others, take different paths inside.
TEST(LibOneShot, DamagedAndShortFiles) {
  const upd_keys other = other_keys();
  for (const upd_keys* keys : {static_cast<const upd_keys*>(nullptr), &other}) {
    for (std::size_t length : {50u, 5000u, 40000u}) {
      SCOPED_TRACE(testing::Message() << (keys ? "other" : "built-in") << " keys, " << length);
      const Bytes plain = random_bytes(length, 9);
      const std::size_t at = length / 3;
      for (int form : {UPD_FORM_BASIC, UPD_FORM_EXTENDED}) {
        const Bytes file = wrap(keys, form, plain, 0, 0);
        // The model supplies both the damaged file and the content a reader must give back for it,
        // so the test can tell a faithful restore of damaged data from arbitrary bytes.
        const model::Damaged damaged = model::damaged(file, plain, at, 0x10);
        EXPECT_EQ(upd_verify(keys, form, ptr(damaged.file), damaged.file.size(), nullptr),
                  UPD_ERROR_CHECKSUM);
        const Restored r = restore(keys, form, damaged.file);
        EXPECT_EQ(r.status, UPD_ERROR_CHECKSUM);
        EXPECT_EQ(r.plain, damaged.restored);  // the unverified content is given
        // One missing byte is enough for UPD_ERROR_TRUNCATED. In contrast to a wrong checksum,
        // upd_restore then gives no content at all, as the empty plain below demands.
        const Bytes short_file = file.substr(0, file.size() - 1);
        EXPECT_EQ(upd_verify(keys, form, ptr(short_file), short_file.size(), nullptr),
                  UPD_ERROR_TRUNCATED);
        const Restored t = restore(keys, form, short_file);
        EXPECT_EQ(t.status, UPD_ERROR_TRUNCATED);
        EXPECT_TRUE(t.plain.empty());
        // Too little room: nothing is written.
        Bytes out(plain.size() - 1, 'z');
        // Starting at 99 shows that the refused call itself sets the count to 0, and the fill of
        // 'z' shows that it does not touch the output.
        std::size_t n = 99;
        EXPECT_EQ(
            upd_restore(keys, form, ptr(file), file.size(), out.data(), out.size(), &n, nullptr),
            UPD_ERROR_OUTPUT_SIZE);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(out, Bytes(plain.size() - 1, 'z'));
      }
    }
  }
}

// The programs and the library write and read the same bytes.
TEST(LibPrograms, FilesAgreeWithTheProgramsByteForByte) {
  ScratchDir dir;
  for (std::size_t n : {0u, 1u, 3u, 1000u, 70000u}) {
    SCOPED_TRACE(n);
    const Bytes plain = random_bytes(n, static_cast<std::uint32_t>(n) + 3);
    write_file(dir / "b", plain);
    // updenc replaces the file's content with its wrapped form, so the same path is read back and
    // compared with the library's result.
    ASSERT_EQ(run_program("updenc", {dir / "b"}).exit_code, 0);
    EXPECT_EQ(read_file(dir / "b"), wrap(nullptr, UPD_FORM_BASIC, plain));
    write_file(dir / "x", plain);
    ASSERT_EQ(run_program("updencx", {dir / "x", "12", "-1"}).exit_code, 0);
    EXPECT_EQ(read_file(dir / "x"), wrap(nullptr, UPD_FORM_EXTENDED, plain, 12, -1));
    // updrecv installs what the library wrote.
    write_file(dir / "r", wrap(nullptr, UPD_FORM_BASIC, plain));
    // Here the receiver reads a file that the library wrote, so agreement does not rest on updenc.
    // Afterwards the path must hold the bare content.
    RunOptions o;
    o.cwd = dir.path();
    const RunResult rr = run_program("updrecv", {dir / "r"}, o);
    EXPECT_EQ(rr.exit_code, 0) << rr.err;
    EXPECT_EQ(read_file(dir / "r"), plain);
  }
}

// Streams fed in pieces of every size from 1 byte to the whole file give the one-shot bytes.
TEST(LibStream, RestorerInPiecesOfEverySize) {
  const upd_keys other = other_keys();
  for (const upd_keys* keys : {static_cast<const upd_keys*>(nullptr), &other}) {
    for (int form : {UPD_FORM_BASIC, UPD_FORM_EXTENDED}) {
      // The body is short because each file is fed once for each piece size up to its own length,
      // so the work grows with the square of the length.
      const Bytes plain = random_bytes(300, 5);
      const Bytes good = wrap(keys, form, plain);
      Bytes damaged = good;
      // Seven bytes from the end lies well inside the 300-byte body of either form, so the header
      // stays intact and only the checksum can tell.
      damaged[damaged.size() - 7] ^= 1;
      // In order: intact, with trailing bytes, damaged, the body three bytes short, and a header
      // that breaks off after three bytes.
      const Bytes files[] = {good, good + "tail", damaged, good.substr(0, good.size() - 3),
                             good.substr(0, 3)};
      for (const Bytes& file : files) {
        for (int asked : {int{UPD_FORM_UNKNOWN}, form}) {
          // The one-shot result sets what the stream must give, verdict and header fields alike.
          const Restored want = restore(keys, asked, file);
          upd_restorer* st = nullptr;
          ASSERT_EQ(upd_restorer_create(keys, asked, 0, &st), UPD_OK);
          for (std::size_t piece = 1; piece <= file.size(); ++piece) {
            SCOPED_TRACE(testing::Message() << "form " << form << ", asked " << asked << ", "
                                            << file.size() << " bytes in pieces of " << piece);
            // One state serves all piece sizes, so a reset must also clear what an earlier failed
            // or finished run left in it.
            ASSERT_EQ(upd_restorer_reset(st), UPD_OK);
            const Restored got = stream_restore(st, file, piece);
            ASSERT_EQ(got.status, want.status);
            // A stream hands out content before it can know that the end is missing, while
            // upd_restore gives none for a truncated file. The two are therefore not compared in
            // that case.
            if (want.status != UPD_ERROR_TRUNCATED) {
              ASSERT_EQ(got.plain, want.plain);
            }
            EXPECT_EQ(got.info.body_length, want.info.body_length);
            EXPECT_EQ(got.info.form, want.info.form);
          }
          upd_restorer_free(st);
        }
      }
    }
  }
}

// A large body in pieces around the library's block size, and with outputs too small for the
// piece, which the caller feeds again.
TEST(LibStream, RestorerLargeBodyAndSmallOutputs) {
  const Bytes plain = random_bytes(700001, 11);
  const Bytes file = wrap(nullptr, UPD_FORM_BASIC, plain);
  upd_restorer* st = nullptr;
  ASSERT_EQ(upd_restorer_create(nullptr, UPD_FORM_UNKNOWN, 0, &st), UPD_OK);
  // The sizes lie on and next to 131072, and the last, 1048576, exceeds the file's 700007 bytes,
  // so that the whole file arrives in one call.
  for (std::size_t piece : {4096u, 131071u, 131072u, 131073u, 1u << 20}) {
    upd_restorer_reset(st);
    const Restored got = stream_restore(st, file, piece);
    EXPECT_EQ(got.status, UPD_OK);
    EXPECT_EQ(got.plain, plain);
  }
  for (std::size_t piece : {1u, 7u, 100u}) {
    SCOPED_TRACE(piece);
    // A header of 6 bytes and the first 994 of the body.
    const Bytes small = file.substr(0, 1000);
    upd_restorer_reset(st);
    std::vector<char> out(piece);
    Bytes plain_got;
    for (std::size_t at = 0; at < small.size();) {
      std::size_t used = 0, written = 0;
      // Three times as much input is offered as the output can hold, so the restorer must stop
      // when the output is full and say how much it took; the loop resumes from there.
      ASSERT_EQ(upd_restorer_update(st, small.data() + at, std::min(small.size() - at, 3 * piece),
                                    &used, out.data(), out.size(), &written),
                UPD_OK);
      ASSERT_LE(written, piece);
      plain_got.append(out.data(), written);
      at += used;
    }
    // The header announces 700001 bytes, so the verdict is truncation, although all the content
    // that did arrive has been given out.
    EXPECT_EQ(upd_restorer_finish(st, nullptr), UPD_ERROR_TRUNCATED);
    EXPECT_EQ(plain_got, plain.substr(0, 994));
  }
  upd_restorer_free(st);
}

// A basic file whose first bytes are the extended mark's: whether it is basic shows only at the
// mark's last two bytes, which then belong to the body.
TEST(LibStream, BasicFileThatBeginsLikeTheMark) {
  // Mark bytes 1 to 3 are zero, so the basic header reads a body_length of xtag[0]: 5, or 1 so
  // that one of the two bytes held back is a trailing byte, or 0 so that both are.
  for (std::uint8_t length : {5, 1}) {
    upd_keys k = other_keys();
    // The mark's bytes 1 to 6 are these two keys combined by XOR. Equal bytes at 1 to 3 give the
    // zeros, and 44^40, 55^50 and 66^60 give 04, 05 and 06. Its first byte is xtag[0] and its
    // eighth is xkey_1[0].
    const std::uint8_t xtag[7] = {length, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const std::uint8_t xkey[7] = {0x99, 0x11, 0x22, 0x33, 0x40, 0x50, 0x60};
    std::memcpy(k.xtag, xtag, 7);
    std::memcpy(k.xkey_1, xkey, 7);
    const Bytes ext = wrap(&k, UPD_FORM_EXTENDED, "hello");
    // With 6 bytes shared, the file's seventh byte is 01 where the mark has 06, so the form is
    // settled there. With 7 shared, the seventh byte fits too and must be held back until the
    // eighth, 01 instead of 99, decides.
    for (std::size_t same : {6u, 7u}) {
      Bytes file = ext.substr(0, same) + "\x01\x02\x03\x04\x05\x06\x07\x08";
      // Six header bytes, the body and two trailing bytes: 13 for length 5 and 9 for length 1.
      file.resize(6 + length + 2);
      const Restored want = restore(&k, UPD_FORM_UNKNOWN, file);
      ASSERT_EQ(want.info.form, UPD_FORM_BASIC);
      ASSERT_EQ(want.info.body_length, length);
      ASSERT_EQ(want.plain.size(), length);
      upd_restorer* st = nullptr;
      ASSERT_EQ(upd_restorer_create(&k, UPD_FORM_UNKNOWN, 0, &st), UPD_OK);
      for (std::size_t piece = 1; piece <= file.size(); ++piece) {
        SCOPED_TRACE(testing::Message() << "length " << int{length} << ", " << same
                                        << " mark bytes, pieces of " << piece);
        upd_restorer_reset(st);
        const Restored got = stream_restore(st, file, piece);
        // The test does not name a status of its own. What matters is that the stream reaches the
        // same one as the one-shot call, along with the same content.
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.plain, want.plain);
      }
      upd_restorer_free(st);
    }
  }
}

// Keys whose mark, 01 00 00 00 5A 00 5A 99, begins with a whole basic file: body_length 1,
// checksum 0x005A, body "Z". Whether a file with these first bytes is basic shows only at its 8th.
upd_keys mark_keys() {
  // Bytes 1 to 6 of the mark are xtag XOR xkey_1: 11^11, 22^22, 33^33 and 55^55 give zeros, while
  // 44^1E and 66^3C both give 5A. The ends come from xtag[0], 01, and xkey_1[0], 99. Changing
  // either key breaks the ambiguity that the tests using this set depend on.
  upd_keys k = other_keys();
  const std::uint8_t xtag[7] = {0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  const std::uint8_t xkey[7] = {0x99, 0x11, 0x22, 0x33, 0x1E, 0x55, 0x3C};
  std::memcpy(k.xtag, xtag, 7);
  std::memcpy(k.xkey_1, xkey, 7);
  return k;
}

// The length is given because the zero bytes would otherwise end the string after its first byte.
const Bytes MARK("\x01\x00\x00\x00\x5A\x00\x5A\x99", 8);

// One verdict and one form for each input, whichever reader takes it: upd_verify, upd_restore,
// and restorers of 1.0 and 1.1 fed in pieces of every size. Each case gives what a reader must
// find when guessing the form and when told each form.
TEST(LibForms, OneVerdictForWholeFilesAndStreams) {
  const upd_keys k = mark_keys();
  // These two lines prove the premise before the table is used: the extended file starts with
  // MARK, and the basic file of "Z" is MARK's first seven bytes. The checksum of a single byte is
  // that byte, 0x005A, stored low byte first as 5A 00.
  ASSERT_EQ(wrap(&k, UPD_FORM_EXTENDED, "").substr(0, 8), MARK);
  ASSERT_EQ(wrap(&k, UPD_FORM_BASIC, "Z"), MARK.substr(0, 7));
  constexpr int U = UPD_FORM_UNKNOWN, B = UPD_FORM_BASIC, X = UPD_FORM_EXTENDED;
  constexpr int OK = UPD_OK, T = UPD_ERROR_TRUNCATED, F = UPD_ERROR_FORM;
  struct Asked {
    int asked, status, form;
  };
  struct Case {
    const char* name;
    Bytes file;
    Bytes plain;  // when the guessing reader finds it intact
    std::vector<Asked> verdicts;
  };
  // The first two bytes still fit the mark and the third does not, so a reader told to expect the
  // extended form can refuse after three bytes.
  Bytes wrong = MARK.substr(0, 3);
  wrong[2] ^= 1;
  // Up to seven bytes of the mark count as basic when the form is guessed, even for an empty file,
  // where upd_inspect would still say unknown. Seven bytes are a complete basic file; the eighth
  // byte of the mark turns the guess to extended, now with its header short. A reader told basic
  // still finds "Z" there and ignores the eighth byte.
  const std::vector<Case> cases = {
      {"empty", "", "", {{U, T, B}, {B, T, B}, {X, T, X}}},
      {"3 bytes of the mark", MARK.substr(0, 3), "", {{U, T, B}, {B, T, B}, {X, T, X}}},
      {"3 bytes, the third wrong", wrong, "", {{U, T, B}, {B, T, B}, {X, F, X}}},
      {"6 bytes of the mark", MARK.substr(0, 6), "", {{U, T, B}, {B, T, B}, {X, T, X}}},
      {"7 bytes of the mark: a whole basic file",
       MARK.substr(0, 7),
       "Z",
       {{U, OK, B}, {B, OK, B}, {X, T, X}}},
      {"the basic file and a trailing byte other than the mark's",
       MARK.substr(0, 7) + "t",
       "Z",
       {{U, OK, B}, {B, OK, B}, {X, F, X}}},
      {"the whole mark: extended, its header short", MARK, "", {{U, T, X}, {B, OK, B}, {X, T, X}}},
  };
  for (const Case& c : cases) {
    for (const Asked& a : c.verdicts) {
      SCOPED_TRACE(testing::Message() << c.name << ", asked " << a.asked);
      upd_info info = new_info();
      EXPECT_EQ(upd_verify(&k, a.asked, ptr(c.file), c.file.size(), &info), a.status);
      EXPECT_EQ(info.form, a.form);
      const Restored one = restore(&k, a.asked, c.file);
      EXPECT_EQ(one.status, a.status);
      EXPECT_EQ(one.info.form, a.form);
      // The table's content is meant for the guessing reader alone; for readers told the form, the
      // streams are compared with the one-shot result instead.
      if (a.asked == U && a.status == OK) {
        EXPECT_EQ(one.plain, c.plain);
      }
      // 10000 stands for version 1.0, whose restorers do not report UPD_END. Both kinds must agree
      // on verdict and form.
      for (std::uint32_t version : {10000u, std::uint32_t{UPD_VERSION_NUMBER}}) {
        upd_restorer* st = nullptr;
        ASSERT_EQ(upd_restorer_create_v(version, &k, a.asked, 0, &st), UPD_OK);
        // The lower bound of 1 gives the empty file one round too. It makes no update call, so the
        // verdict comes from the closing calls alone.
        for (std::size_t piece = 1; piece <= std::max<std::size_t>(c.file.size(), 1); ++piece) {
          SCOPED_TRACE(testing::Message() << "version " << version << ", pieces of " << piece);
          upd_restorer_reset(st);
          const Streamed got = stream_restore_v(st, c.file, piece);
          EXPECT_EQ(got.status, a.status);
          EXPECT_EQ(got.info.form, a.form);
          if (a.status == OK) {
            EXPECT_EQ(got.plain, one.plain);
          }
        }
        upd_restorer_free(st);
      }
    }
  }
}

// The byte a basic header held back is given by upd_restorer_end; a verdict before it would
// vouch for content the caller never received.
TEST(LibForms, HeldBackByteComesOutAtTheEnd) {
  const upd_keys k = mark_keys();
  const Bytes file = MARK.substr(0, 7);
  upd_restorer* st = nullptr;
  ASSERT_EQ(upd_restorer_create(&k, UPD_FORM_UNKNOWN, 0, &st), UPD_OK);
  char out[16];
  std::size_t used = 0, n = 0;
  // All seven bytes are taken and none given out, as an eighth could still complete the mark. The
  // seventh may be the body "Z" or part of an extended header.
  ASSERT_EQ(upd_restorer_update(st, file.data(), file.size(), &used, out, sizeof out, &n), UPD_OK);
  EXPECT_EQ(used, 7u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(upd_restorer_finish(st, nullptr), UPD_ERROR_OUTPUT_SIZE);
  // Asking for the verdict has ended the input even though it was refused, so another byte is now
  // UPD_ERROR_STATE.
  EXPECT_EQ(upd_restorer_update(st, "x", 1, &used, out, sizeof out, &n), UPD_ERROR_STATE);
  // Too little room does not lose the byte: the next call, with room for one, still delivers it.
  EXPECT_EQ(upd_restorer_end(st, out, 0, &n), UPD_ERROR_OUTPUT_SIZE);
  ASSERT_EQ(upd_restorer_end(st, out, 1, &n), UPD_OK);
  EXPECT_EQ(Bytes(out, n), "Z");
  ASSERT_EQ(upd_restorer_end(st, out, 1, &n), UPD_OK);  // nothing more
  EXPECT_EQ(n, 0u);
  upd_info info = new_info();
  EXPECT_EQ(upd_restorer_finish(st, &info), UPD_OK);
  EXPECT_EQ(info.form, UPD_FORM_BASIC);
  EXPECT_EQ(info.body_length, 1u);
  upd_restorer_free(st);
}

// A restorer of 1.1 stops at the body's end and leaves what follows to the caller, whatever the
// pieces; one of 1.0 takes it and ignores it.
TEST(LibStream, EndOfBodyLeavesTheTrailingBytes) {
  const upd_keys mark = mark_keys();
  struct Case {
    const upd_keys* keys;
    Bytes file, plain, behind;
  };
  const Bytes plain = random_bytes(1000, 3);
  const std::vector<Case> cases = {
      {nullptr, wrap(nullptr, UPD_FORM_BASIC, plain) + "behind", plain, "behind"},
      {nullptr, wrap(nullptr, UPD_FORM_EXTENDED, plain) + "x", plain, "x"},
      {nullptr, wrap(nullptr, UPD_FORM_BASIC, "") + "tail", "", "tail"},
      {nullptr, wrap(nullptr, UPD_FORM_EXTENDED, "abc"), "abc", ""},
      // The 8th byte decides the form and lies behind the 1-byte body.
      {&mark, MARK.substr(0, 7) + "tail", "Z", "tail"},
  };
  for (const Case& c : cases) {
    upd_restorer* v11 = nullptr;
    upd_restorer* v10 = nullptr;
    ASSERT_EQ(upd_restorer_create_v(UPD_VERSION_NUMBER, c.keys, UPD_FORM_UNKNOWN, 0, &v11), UPD_OK);
    ASSERT_EQ(upd_restorer_create(c.keys, UPD_FORM_UNKNOWN, 0, &v10), UPD_OK);
    // 7, 8 and 9 lie around the mark's eight bytes; 4096 holds each of these files whole, so the
    // restorer must stop in the middle of the piece.
    for (std::size_t piece : {1u, 2u, 3u, 7u, 8u, 9u, 100u, 4096u}) {
      SCOPED_TRACE(testing::Message() << c.file.size() << " bytes in pieces of " << piece);
      upd_restorer_reset(v11);
      const Streamed got = stream_restore_v(v11, c.file, piece);
      EXPECT_EQ(got.status, UPD_OK);
      EXPECT_EQ(got.plain, c.plain);
      // In the last case the 't' has to be seen to settle the form, yet it must be left to the
      // caller uncounted, or behind would be "ail".
      EXPECT_EQ(got.behind, c.behind);
      upd_restorer_reset(v10);
      const Restored old = stream_restore(v10, c.file, piece);
      // The restorer of 1.0 is fed the trailing bytes too and must take them without adding them
      // to the content.
      EXPECT_EQ(old.status, UPD_OK);
      EXPECT_EQ(old.plain, c.plain);
    }
    // After the end, nothing more is taken.
    std::size_t used = 9, n = 9;
    // A few bytes of room suffice, since after the end nothing may be written; used and n start at
    // 9 so that the library has to set them to 0 itself.
    char out[8];
    EXPECT_EQ(upd_restorer_reset(v11), UPD_OK);
    const Bytes whole = c.file.substr(0, c.file.size() - c.behind.size());
    std::vector<char> room(whole.size() + 2);
    ASSERT_EQ(
        upd_restorer_update(v11, c.file.data(), c.file.size(), &used, room.data(), room.size(), &n),
        UPD_END);
    EXPECT_EQ(used, whole.size());
    // UPD_END is repeated for further input, with nothing taken or written, and the verdict can
    // still be asked for afterwards.
    EXPECT_EQ(upd_restorer_update(v11, "more", 4, &used, out, sizeof out, &n), UPD_END);
    EXPECT_EQ(used + n, 0u);
    EXPECT_EQ(upd_restorer_finish(v11, nullptr), UPD_OK);
    upd_restorer_free(v11);
    upd_restorer_free(v10);
  }
}

// A call that can do nothing says so, and goes on once it has room; one of 1.0 returns UPD_OK.
TEST(LibStream, NoProgressIsAnErrorThatDoesNotStay) {
  const Bytes plain = random_bytes(100, 4);
  const Bytes file = wrap(nullptr, UPD_FORM_BASIC, plain);
  upd_restorer* r = nullptr;
  ASSERT_EQ(upd_restorer_create_v(UPD_VERSION_NUMBER, nullptr, UPD_FORM_UNKNOWN, 0, &r), UPD_OK);
  char out[200];
  std::size_t used = 9, n = 9;
  // The header needs no room; the body does.
  EXPECT_EQ(upd_restorer_update(r, file.data(), file.size(), &used, out, 0, &n), UPD_OK);
  // Taking the header is progress, so the call succeeds without any output room. The form is
  // basic, and its header is 6 bytes.
  EXPECT_EQ(used, 6u);
  // The next byte belongs to the body and has nowhere to go. A null output is accepted here
  // because its capacity is 0.
  EXPECT_EQ(upd_restorer_update(r, file.data() + 6, file.size() - 6, &used, nullptr, 0, &n),
            UPD_ERROR_NO_PROGRESS);
  EXPECT_EQ(used + n, 0u);
  // The same input is offered again, now with room, and the stream completes: the error before it
  // left the state unchanged.
  EXPECT_EQ(upd_restorer_update(r, file.data() + 6, file.size() - 6, &used, out, sizeof out, &n),
            UPD_END);
  EXPECT_EQ(Bytes(out, n), plain);
  EXPECT_EQ(upd_restorer_finish(r, nullptr), UPD_OK);
  upd_restorer_free(r);
  ASSERT_EQ(upd_restorer_create(nullptr, UPD_FORM_UNKNOWN, 0, &r), UPD_OK);
  // The restorer of 1.0 goes through the same two calls. It reports the stall as UPD_OK with both
  // counts at 0, so its caller has to notice that by the counts.
  EXPECT_EQ(upd_restorer_update(r, file.data(), file.size(), &used, out, 0, &n), UPD_OK);
  EXPECT_EQ(upd_restorer_update(r, file.data() + 6, file.size() - 6, &used, nullptr, 0, &n),
            UPD_OK);
  EXPECT_EQ(used + n, 0u);
  upd_restorer_free(r);
}

// Callers built against a header this library does not know are refused at create time.
TEST(LibVersion, CreateRefusesANewerOrOtherMajorHeader) {
  struct Case {
    std::uint32_t version;
    int status;
  };
  // A higher patch number passes, a higher minor or major number is refused, and so is 0, whose
  // major number is not 1 either. 10000 is a header of 1.0, older than the library and still
  // accepted.
  const Case cases[] = {{UPD_VERSION_NUMBER, UPD_OK},
                        {UPD_VERSION_NUMBER + 1, UPD_OK},  // a later patch adds nothing
                        {10000, UPD_OK},
                        {UPD_VERSION_NUMBER + 100, UPD_ERROR_VERSION},
                        {20000, UPD_ERROR_VERSION},
                        {0, UPD_ERROR_VERSION}};
  // The init functions refuse misaligned memory, hence the alignas. Each init call starts a new
  // state in the same block, and such a state needs no free.
  alignas(std::max_align_t) static unsigned char mem[8192];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    upd_restorer* r = nullptr;
    upd_wrapper* w = nullptr;
    EXPECT_EQ(upd_restorer_create_v(c.version, nullptr, 0, 0, &r), c.status);
    // On refusal the test makes no assumption about what r holds and passes NULL, which the free
    // functions accept.
    upd_restorer_free(c.status == UPD_OK ? r : nullptr);
    EXPECT_EQ(upd_restorer_init_v(c.version, mem, sizeof mem, nullptr, 0, 0, &r), c.status);
    EXPECT_EQ(upd_wrapper_create_v(c.version, nullptr, 1, 0, 0, &w), c.status);
    upd_wrapper_free(c.status == UPD_OK ? w : nullptr);
    EXPECT_EQ(upd_wrapper_init_v(c.version, mem, sizeof mem, nullptr, 1, 0, 0, &w), c.status);
  }
}

// A copy goes on from where its source was, and the two do not share state.
TEST(LibStream, CopiesGoOnFromTheSamePoint) {
  const upd_keys other = other_keys();
  for (const upd_keys* keys : {static_cast<const upd_keys*>(nullptr), &other}) {
    const Bytes plain = random_bytes(3000, 6);
    const Bytes file = wrap(keys, UPD_FORM_EXTENDED, plain, 5, 6);
    // The cuts fall before the first byte, inside the mark, right after the header, one byte into
    // the body, in its middle and at the very end, so a copy is taken in each stage of the
    // restorer.
    for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{91}, std::size_t{92},
                            std::size_t{1500}, file.size()}) {
      SCOPED_TRACE(cut);
      upd_restorer* r = nullptr;
      ASSERT_EQ(upd_restorer_create_v(UPD_VERSION_NUMBER, keys, 0, 0, &r), UPD_OK);
      std::vector<char> out(file.size() + 2);
      std::size_t used = 0, n = 0;
      // The status is not compared because it depends on the cut: with the whole file it is
      // UPD_END. What the call gave is checked through head, joined with the rest.
      upd_restorer_update(r, file.data(), cut, &used, out.data(), out.size(), &n);
      const Bytes head(out.data(), n);
      upd_restorer* c = nullptr;
      ASSERT_EQ(upd_restorer_copy(r, nullptr, 0, &c), UPD_OK);
      upd_restorer_free(r);  // the copy needs nothing of its source
      // The copy gets only the input behind the cut, so it must have taken over the position in
      // the body and the checksum so far. For the last cut there is no input left, and only the
      // closing calls run.
      const Streamed rest = stream_restore_v(c, file.substr(cut), 1000);
      EXPECT_EQ(rest.status, UPD_OK);
      EXPECT_EQ(head + rest.plain, plain);
      EXPECT_EQ(rest.info.param1, 5);
      upd_restorer_free(c);
    }
    upd_wrapper* w = nullptr;
    ASSERT_EQ(upd_wrapper_create(keys, UPD_FORM_BASIC, 0, 0, &w), UPD_OK);
    Bytes body = plain;
    // Input and output are the same array, which a wrapper allows: the first 1000 bytes are
    // scrambled where they stand.
    ASSERT_EQ(upd_wrapper_update(w, body.data(), 1000, body.data(), 1000), UPD_OK);
    upd_wrapper* c = nullptr;
    ASSERT_EQ(upd_wrapper_copy(w, nullptr, 0, &c), UPD_OK);
    upd_wrapper_free(w);
    // The copy continues at body position 1000 with the checksum of the bytes before it; starting
    // from zero in either would give a file other than the one-shot result.
    ASSERT_EQ(upd_wrapper_update(c, body.data() + 1000, 2000, body.data() + 1000, 2000), UPD_OK);
    char header[91];
    std::size_t hs = 0;
    ASSERT_EQ(upd_wrapper_finish(c, header, sizeof header, &hs), UPD_OK);
    EXPECT_EQ(Bytes(header, hs) + body, wrap(keys, UPD_FORM_BASIC, plain));
    upd_wrapper_free(c);
  }
}

// The exported checksum: the check values, any split into pieces, and the state's pieces.
TEST(LibChecksum, OneShotContinuedAndStateAgreeWithTheModel) {
  EXPECT_EQ(upd_checksum(0, nullptr, 0), 0);
  EXPECT_EQ(upd_checksum(0, "a", 1), 0x0061);
  // The first two bytes just fill the 16-bit register, 61 then 62; from the third byte on the
  // polynomial comes into play. A null pointer is accepted with length 0, as the first check
  // shows.
  EXPECT_EQ(upd_checksum(0, "ab", 2), 0x6162);
  EXPECT_EQ(upd_checksum(0, "abc", 3), 0x1EE4);
  EXPECT_EQ(upd_checksum(0, "123456789", 9), 0xBEEF);
  alignas(std::max_align_t) static unsigned char mem[2048];
  upd_checksum_state* st = nullptr;
  for (std::size_t n : {0u, 1u, 15u, 16u, 511u, 512u, 513u, 4096u, 100000u}) {
    const Bytes data = random_bytes(n, static_cast<std::uint32_t>(n) + 1);
    const std::uint16_t want = model::crc(data);
    EXPECT_EQ(upd_checksum(0, ptr(data), n), want) << n;
    for (std::size_t piece : {1u, 7u, 512u, 1000u}) {
      // Two ways run side by side over the same pieces: c is passed back in as the start of the
      // next call, while st keeps its progress inside the state.
      std::uint16_t c = 0;
      // Initializing the same memory again starts a new checksum from zero, so nothing of the last
      // piece size carries over.
      ASSERT_EQ(upd_checksum_init(mem, sizeof mem, &st), UPD_OK);
      for (std::size_t at = 0; at < n; at += piece) {
        const std::size_t k = std::min(piece, n - at);
        c = upd_checksum(c, data.data() + at, k);
        ASSERT_EQ(upd_checksum_update(st, data.data() + at, k), UPD_OK);
      }
      EXPECT_EQ(c, want) << n << " in pieces of " << piece;
      EXPECT_EQ(upd_checksum_value(st), want) << n << " in pieces of " << piece;
    }
  }
  EXPECT_EQ(upd_checksum_update(nullptr, "a", 1), UPD_ERROR_ARGUMENT);
  // st is still the state from the last round. A null pointer is refused as soon as the length is
  // not 0.
  EXPECT_EQ(upd_checksum_update(st, nullptr, 1), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_checksum_init(nullptr, 0, &st), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_checksum_init(mem, sizeof mem, nullptr), UPD_ERROR_ARGUMENT);
}

TEST(LibStream, WrapperInPiecesOfEverySize) {
  const upd_keys other = other_keys();
  for (const upd_keys* keys : {static_cast<const upd_keys*>(nullptr), &other}) {
    for (int form : {UPD_FORM_BASIC, UPD_FORM_EXTENDED}) {
      // A negative value that needs both bytes of the parameter; the basic form accepts only 0.
      const std::int16_t p = form == UPD_FORM_EXTENDED ? -300 : 0;
      const Bytes plain = random_bytes(257, 2);
      const Bytes want = wrap(keys, form, plain, p, p);
      upd_wrapper* w = nullptr;
      ASSERT_EQ(upd_wrapper_create(keys, form, p, p, &w), UPD_OK);
      for (std::size_t piece = 1; piece <= plain.size(); ++piece) {
        SCOPED_TRACE(piece);
        // The wrapper was finished by the round before and would refuse more data, so each round
        // has to begin with a reset.
        ASSERT_EQ(upd_wrapper_reset(w), UPD_OK);
        ASSERT_EQ(stream_wrap(w, plain, piece), want);
      }
      // In place.
      upd_wrapper_reset(w);
      Bytes body = plain;
      ASSERT_EQ(upd_wrapper_update(w, body.data(), body.size(), body.data(), body.size()), UPD_OK);
      char header[91];
      std::size_t hs = 0;
      ASSERT_EQ(upd_wrapper_finish(w, header, sizeof header, &hs), UPD_OK);
      EXPECT_EQ(Bytes(header, hs) + body, want);
      upd_wrapper_free(w);
    }
  }
  upd_wrapper* w = nullptr;
  ASSERT_EQ(upd_wrapper_create(nullptr, UPD_FORM_BASIC, 0, 0, &w), UPD_OK);
  // Pieces of 131072 bytes split this into three full ones and a rest of 6784.
  const Bytes big = random_bytes(400000, 4);
  EXPECT_EQ(stream_wrap(w, big, 131072), wrap(nullptr, UPD_FORM_BASIC, big));
  upd_wrapper_free(w);
}

// Only the create functions and a copy without memory allocate: the one-shot calls (with the
// built-in keys and with others, whose forms are built on the stack) and the whole life of states
// on caller memory allocate nothing, and so succeed with every allocation failing.
TEST(LibMemory, OnlyCreateAndCopyAllocate) {
#ifdef UPD_SANITIZE
  GTEST_SKIP() << "the sanitizer's runtime owns the heap";
#endif
  const upd_keys other = other_keys();
  alignas(std::max_align_t) static unsigned char rmem[8192], rcopy[8192];
  alignas(std::max_align_t) static unsigned char wmem[8192], wcopy[8192];
  alignas(std::max_align_t) static unsigned char cmem[2048];
  // If a state outgrows its buffer, the test ends here with both sizes shown, before any init call
  // fails for want of room.
  ASSERT_LE(upd_restorer_size(), sizeof rmem);
  ASSERT_LE(upd_wrapper_size(), sizeof wmem);
  ASSERT_LE(upd_checksum_state_size(), sizeof cmem);
  static char out[20000];
  static char header[91];
  for (const upd_keys* keys : {static_cast<const upd_keys*>(nullptr), &other}) {
    SCOPED_TRACE(keys ? "other keys" : "built-in keys");
    // The strings and the trace above need the heap, so they are made before allocations are
    // switched off.
    const Bytes plain = random_bytes(10000, 8);
    const Bytes file = wrap(keys, UPD_FORM_EXTENDED, plain, 1, 2);
    const Bytes basic = wrap(keys, UPD_FORM_BASIC, plain);
    upd_info info = new_info();
    std::size_t used = 0, written = 0, hs = 0, n = 0;
    upd_restorer* r = nullptr;
    upd_restorer* rc = nullptr;
    upd_wrapper* w = nullptr;
    upd_wrapper* wc = nullptr;
    upd_checksum_state* c = nullptr;

    // With every allocation failing, a failed expectation (which allocates) ends the test.
    const long before = allocations;
    fail_allocations = true;
    EXPECT_EQ(upd_inspect(keys, 0, file.data(), file.size(), &info), UPD_OK);
    EXPECT_EQ(upd_restore(keys, 0, file.data(), file.size(), out, sizeof out, &n, &info), UPD_OK);
    EXPECT_EQ(upd_verify(keys, 0, basic.data(), basic.size(), &info), UPD_OK);
    EXPECT_EQ(upd_verify(keys, UPD_FORM_EXTENDED, file.data(), file.size(), &info), UPD_OK);
    EXPECT_EQ(
        upd_wrap(keys, UPD_FORM_EXTENDED, 1, 2, plain.data(), plain.size(), out, sizeof out, &n),
        UPD_OK);
    EXPECT_EQ(std::memcmp(out, file.data(), file.size()), 0);
    ASSERT_EQ(upd_restorer_init(rmem, sizeof rmem, keys, UPD_FORM_UNKNOWN, 0, &r), UPD_OK);
    // 500 bytes are the 91-byte header and 409 of the body, so the copy below is taken in the
    // middle of the content.
    EXPECT_EQ(upd_restorer_update(r, file.data(), 500, &used, out, sizeof out, &written), UPD_OK);
    ASSERT_EQ(upd_restorer_copy(r, rcopy, sizeof rcopy, &rc), UPD_OK);
    // Original and copy each take the remaining input and must both find the file intact. They
    // write over the same output, as only the verdicts count here.
    for (upd_restorer* each : {r, rc}) {
      EXPECT_EQ(upd_restorer_update(each, file.data() + 500, file.size() - 500, &used, out,
                                    sizeof out, &written),
                UPD_OK);
      EXPECT_EQ(upd_restorer_finish(each, &info), UPD_OK);
      upd_restorer_free(each);
    }
    ASSERT_EQ(upd_restorer_init_v(UPD_VERSION_NUMBER, rmem, sizeof rmem, keys, 0, 0, &r), UPD_OK);
    EXPECT_EQ(upd_restorer_update(r, basic.data(), basic.size(), &used, out, sizeof out, &written),
              UPD_END);
    EXPECT_EQ(upd_restorer_end(r, out, sizeof out, &written), UPD_OK);
    EXPECT_EQ(upd_restorer_finish(r, &info), UPD_OK);
    upd_restorer_free(r);
    ASSERT_EQ(upd_wrapper_init(wmem, sizeof wmem, keys, UPD_FORM_BASIC, 0, 0, &w), UPD_OK);
    EXPECT_EQ(upd_wrapper_update(w, plain.data(), 5000, out, sizeof out), UPD_OK);
    // Both wrappers have now seen the first 5000 bytes, whose output is already in out. Each
    // writes the second half behind it, and the whole is compared after each one.
    ASSERT_EQ(upd_wrapper_copy(w, wcopy, sizeof wcopy, &wc), UPD_OK);
    for (upd_wrapper* each : {w, wc}) {
      EXPECT_EQ(upd_wrapper_update(each, plain.data() + 5000, 5000, out + 5000, 5000), UPD_OK);
      EXPECT_EQ(upd_wrapper_finish(each, header, sizeof header, &hs), UPD_OK);
      // hs is the size of the basic header, so the wrapper's two outputs are compared with the two
      // parts of the one-shot file.
      EXPECT_EQ(std::memcmp(header, basic.data(), hs), 0);
      EXPECT_EQ(std::memcmp(out, basic.data() + hs, 10000), 0);
      upd_wrapper_free(each);
    }
    ASSERT_EQ(upd_wrapper_init_v(UPD_VERSION_NUMBER, wmem, sizeof wmem, keys, 1, 0, 0, &w), UPD_OK);
    upd_wrapper_free(w);
    ASSERT_EQ(upd_checksum_init(cmem, sizeof cmem, &c), UPD_OK);
    EXPECT_EQ(upd_checksum_update(c, "abc", 3), UPD_OK);
    EXPECT_EQ(upd_checksum_value(c), 0x1EE4);
    EXPECT_EQ(upd_checksum(0, "123456789", 9), 0xBEEF);

    // The allocating calls fail as they should, and leave nothing behind.
    EXPECT_EQ(upd_restorer_create(keys, 0, 0, &r), UPD_ERROR_MEMORY);
    EXPECT_EQ(upd_restorer_create_v(UPD_VERSION_NUMBER, keys, 0, 0, &r), UPD_ERROR_MEMORY);
    EXPECT_EQ(upd_wrapper_create(keys, 1, 0, 0, &w), UPD_ERROR_MEMORY);
    EXPECT_EQ(upd_wrapper_create_v(UPD_VERSION_NUMBER, keys, 1, 0, 0, &w), UPD_ERROR_MEMORY);
    // A copy needs a valid source, and with allocations failing that can only be a state on caller
    // memory.
    ASSERT_EQ(upd_restorer_init(rmem, sizeof rmem, keys, 0, 0, &r), UPD_OK);
    EXPECT_EQ(upd_restorer_copy(r, nullptr, 0, &rc), UPD_ERROR_MEMORY);
    ASSERT_EQ(upd_wrapper_init(wmem, sizeof wmem, keys, 1, 0, 0, &w), UPD_OK);
    EXPECT_EQ(upd_wrapper_copy(w, nullptr, 0, &wc), UPD_ERROR_MEMORY);
    // Allocations must work again before the comparisons below and the next round, which builds
    // new strings.
    fail_allocations = false;
    // Each failed allocation was an attempt, and nothing else was attempted.
    EXPECT_EQ(allocations, before + 6);

    // The count sees the library's own allocations: a created state or copy makes one.
    ASSERT_EQ(upd_restorer_copy(r, nullptr, 0, &rc), UPD_OK);
    upd_restorer_free(rc);
    ASSERT_EQ(upd_wrapper_copy(w, nullptr, 0, &wc), UPD_OK);
    upd_wrapper_free(wc);
    ASSERT_EQ(upd_restorer_create(keys, 0, 0, &rc), UPD_OK);
    upd_restorer_free(rc);
    // Six refused attempts and three that succeeded; freeing does not count.
    EXPECT_EQ(allocations, before + 9);
  }

  // Memory too small or misaligned.
  upd_restorer* r = nullptr;
  upd_wrapper* w = nullptr;
  upd_checksum_state* c = nullptr;
  // One byte less than the library asks for is refused before a state is made.
  EXPECT_EQ(upd_restorer_init(rmem, upd_restorer_size() - 1, nullptr, 0, 0, &r),
            UPD_ERROR_ARGUMENT);
  // An address one past an aligned one is odd, so it cannot suit the state; the length is reduced
  // with it to stay inside the array.
  EXPECT_EQ(upd_restorer_init(rmem + 1, sizeof rmem - 1, nullptr, 0, 0, &r), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_wrapper_init(wmem + 1, sizeof wmem - 1, nullptr, 1, 0, 0, &w), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_checksum_init(cmem + 1, sizeof cmem - 1, &c), UPD_ERROR_ARGUMENT);
  ASSERT_EQ(upd_restorer_init(rmem, sizeof rmem, nullptr, 0, 0, &r), UPD_OK);
  EXPECT_EQ(upd_restorer_copy(r, rcopy + 1, sizeof rcopy - 1, &r), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_restorer_copy(r, rcopy, upd_restorer_size() - 1, &r), UPD_ERROR_ARGUMENT);
  upd_restorer_free(r);
}

// Each error code, reached through the entry points that can give it.
TEST(LibErrors, EveryCodeIsReachable) {
  const Bytes file = wrap(nullptr, UPD_FORM_BASIC, random_bytes(100, 1));
  char out[256];
  std::size_t n = 0, used = 0;
  upd_info info = new_info();
  upd_restorer* r = nullptr;
  upd_wrapper* w = nullptr;

  // UPD_ERROR_ARGUMENT
  EXPECT_EQ(upd_inspect(nullptr, 3, file.data(), file.size(), &info), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_inspect(nullptr, 0, nullptr, 5, &info), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_inspect(nullptr, 0, file.data(), file.size(), nullptr), UPD_ERROR_ARGUMENT);
  upd_info small = new_info();
  // One byte too small is enough, as the library would otherwise write past the struct the caller
  // has.
  small.size = sizeof(upd_info) - 1;
  EXPECT_EQ(upd_inspect(nullptr, 0, file.data(), file.size(), &small), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_verify(nullptr, -1, file.data(), file.size(), nullptr), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_restore(nullptr, 0, file.data(), file.size(), out, sizeof out, nullptr, nullptr),
            UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_wrap(nullptr, UPD_FORM_UNKNOWN, 0, 0, "a", 1, out, sizeof out, &n),
            UPD_ERROR_ARGUMENT);
  // The basic header has no field for a parameter, so a value other than 0 is refused instead of
  // being dropped.
  EXPECT_EQ(upd_wrap(nullptr, UPD_FORM_BASIC, 1, 0, "a", 1, out, sizeof out, &n),
            UPD_ERROR_ARGUMENT);
  // A NULL output is an argument error whatever the capacity claimed, as everywhere else.
  EXPECT_EQ(upd_wrap(nullptr, UPD_FORM_BASIC, 0, 0, "abc", 3, nullptr, 100, &n),
            UPD_ERROR_ARGUMENT);
  // Even empty content needs six bytes of header. A null output is still reported as an argument
  // error, not as lack of room.
  EXPECT_EQ(upd_wrap(nullptr, UPD_FORM_BASIC, 0, 0, "", 0, nullptr, 0, &n), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_restorer_copy(nullptr, nullptr, 0, &r), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_restorer_end(nullptr, out, sizeof out, &n), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_wrapper_copy(nullptr, nullptr, 0, &w), UPD_ERROR_ARGUMENT);
  // 0 is the bound's way to refuse, since it has no status to return; a real file has at least its
  // header.
  EXPECT_EQ(upd_wrap_bound(UPD_FORM_UNKNOWN, 1), 0u);
  EXPECT_EQ(upd_restorer_create(nullptr, 0, 0, nullptr), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_restorer_update(nullptr, "a", 1, &used, out, 1, &n), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_restorer_reset(nullptr), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_restorer_finish(nullptr, nullptr), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_restorer_header(nullptr, &info), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_wrapper_create(nullptr, UPD_FORM_UNKNOWN, 0, 0, &w), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_wrapper_update(nullptr, "a", 1, out, 1), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_wrapper_reset(nullptr), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_wrapper_finish(nullptr, out, sizeof out, &n), UPD_ERROR_ARGUMENT);
  upd_restorer_free(nullptr);
  upd_wrapper_free(nullptr);

  // UPD_ERROR_KEYS: a zero byte in any key, or a size field too small.
  for (std::size_t at = offsetof(upd_keys, key_a); at < offsetof(upd_keys, xtag) + 7; ++at) {
    // A new copy for each position, so that one zero byte is the only fault. The loop runs from
    // key_a through the last byte of xtag and expects each position to matter, which requires the
    // keys to lie next to each other without gaps.
    upd_keys k = *upd_builtin_keys();
    reinterpret_cast<unsigned char*>(&k)[at] = 0;
    EXPECT_EQ(upd_verify(&k, 0, file.data(), file.size(), nullptr), UPD_ERROR_KEYS) << at;
  }
  upd_keys k = *upd_builtin_keys();
  // Less than the 40 bytes of upd_keys. The check has to sit in each entry point that takes keys,
  // so four of them are tried.
  k.size = 38;
  EXPECT_EQ(upd_restorer_create(&k, 0, 0, &r), UPD_ERROR_KEYS);
  EXPECT_EQ(upd_wrapper_create(&k, 1, 0, 0, &w), UPD_ERROR_KEYS);
  EXPECT_EQ(upd_wrap(&k, 1, 0, 0, "a", 1, out, sizeof out, &n), UPD_ERROR_KEYS);
  EXPECT_EQ(upd_inspect(&k, 0, file.data(), file.size(), &info), UPD_ERROR_KEYS);

  // UPD_ERROR_TRUNCATED, UPD_ERROR_CHECKSUM, UPD_ERROR_FORM: above and in the restorer.
  ASSERT_EQ(upd_restorer_create(nullptr, UPD_FORM_EXTENDED, 0, &r), UPD_OK);
  // No byte has been fed yet, so there is no header to report.
  EXPECT_EQ(upd_restorer_header(r, &info), UPD_ERROR_TRUNCATED);
  EXPECT_EQ(upd_restorer_update(r, file.data(), file.size(), &used, out, sizeof out, &n),
            UPD_ERROR_FORM);
  // The error stays in the state: a further update returns it again instead of starting over with
  // the new byte.
  EXPECT_EQ(upd_restorer_update(r, file.data(), 1, &used, out, sizeof out, &n), UPD_ERROR_FORM);
  EXPECT_EQ(upd_restorer_finish(r, nullptr), UPD_ERROR_FORM);  // until reset
  upd_restorer_free(r);

  // UPD_ERROR_TOO_LARGE: the restorer's limit, the format's.
  ASSERT_EQ(upd_restorer_create(nullptr, UPD_FORM_BASIC, 99, &r), UPD_OK);
  // The body of 100 bytes exceeds the limit of 99. This is known from the header alone, so the
  // restorer refuses before it gives out any content.
  EXPECT_EQ(upd_restorer_update(r, file.data(), file.size(), &used, out, sizeof out, &n),
            UPD_ERROR_TOO_LARGE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(upd_restorer_header(r, &info), UPD_ERROR_TOO_LARGE);
  // The header's fields are filled in despite the error, so the caller can see which length was
  // refused.
  EXPECT_EQ(info.body_length, 100u);
  upd_restorer_free(r);
  // A limit equal to the body's length lets it through.
  ASSERT_EQ(upd_restorer_create(nullptr, UPD_FORM_BASIC, 100, &r), UPD_OK);
  EXPECT_EQ(upd_restorer_update(r, file.data(), file.size(), &used, out, sizeof out, &n), UPD_OK);
  EXPECT_EQ(upd_restorer_header(r, &info), UPD_OK);
  EXPECT_EQ(upd_restorer_finish(r, &info), UPD_OK);
  // UPD_ERROR_STATE: data after the end.
  EXPECT_EQ(upd_restorer_update(r, "x", 1, &used, out, sizeof out, &n), UPD_ERROR_STATE);
  upd_restorer_free(r);
  if (sizeof(std::size_t) > 4) {
    // Refused before a byte is read, so the pointer needs no such buffer behind it.
    const std::size_t huge = static_cast<std::size_t>(UPD_MAX_BODY_LENGTH) + 1;
    // The bound answers 0 for a body the format cannot hold, while the calls below have a status
    // to say so.
    EXPECT_EQ(upd_wrap_bound(UPD_FORM_BASIC, huge), 0u);
    EXPECT_EQ(upd_wrap(nullptr, UPD_FORM_BASIC, 0, 0, file.data(), huge, out, sizeof out, &n),
              UPD_ERROR_TOO_LARGE);
    ASSERT_EQ(upd_wrapper_create(nullptr, UPD_FORM_BASIC, 0, 0, &w), UPD_OK);
    EXPECT_EQ(upd_wrapper_update(w, file.data(), huge, out, huge), UPD_ERROR_TOO_LARGE);
    upd_wrapper_free(w);
  }

  // UPD_ERROR_OUTPUT_SIZE
  EXPECT_EQ(upd_wrap(nullptr, UPD_FORM_BASIC, 0, 0, "abc", 3, out, 8, &n), UPD_ERROR_OUTPUT_SIZE);
  ASSERT_EQ(upd_wrapper_create(nullptr, UPD_FORM_EXTENDED, 0, 0, &w), UPD_OK);
  EXPECT_EQ(upd_wrapper_update(w, "abc", 3, out, 2), UPD_ERROR_OUTPUT_SIZE);
  EXPECT_EQ(upd_wrapper_finish(w, out, 90, &n), UPD_ERROR_OUTPUT_SIZE);
  // The refusals for lack of room do not stay: with 91 bytes for the extended header the same
  // wrapper finishes.
  EXPECT_EQ(upd_wrapper_finish(w, out, 91, &n), UPD_OK);
  // UPD_ERROR_STATE: a finished wrapper.
  EXPECT_EQ(upd_wrapper_update(w, "abc", 3, out, 3), UPD_ERROR_STATE);
  // A wrapper gives its header once; after that both update and finish answer UPD_ERROR_STATE.
  EXPECT_EQ(upd_wrapper_finish(w, out, 91, &n), UPD_ERROR_STATE);
  upd_wrapper_free(w);

  // UPD_ERROR_MEMORY: in LibMemory. UPD_ERROR_INTERNAL has no way in: no function gives it.
}

// The programs' key files through the library: a whole file, names left to a base set, every
// kind of fault with its line, and the set so read working as any other.
TEST(Library, KeysParse) {
  const upd_keys& built_in = *upd_builtin_keys();
  upd_keys base = built_in;
  // One bit apart from the built-in set, so that the results below show which of the two supplied
  // the names left out.
  base.key_a[0] ^= 0x80;
  const std::string text =
      "# network A\r\nkey_b = 0102030405060708\n";  // 8 bytes for a 7-byte key: line 2
  upd_keys keys{};
  keys.size = sizeof keys;
  // As with upd_info, the caller states the size first; a size of 4 is refused near the end of
  // this test.
  upd_keys_error error{};
  error.size = sizeof error;
  EXPECT_EQ(upd_keys_parse(text.data(), text.size(), nullptr, &keys, &error), UPD_ERROR_KEYS);
  EXPECT_EQ(error.line, 2u);
  EXPECT_STREQ(error.reason, "key_b needs 7 bytes (14 hex digits), not 8");
  // The set was zeroed above and would have been filled from the built-in keys on success, so a
  // zero here means it was not written.
  EXPECT_EQ(keys.key_a[0], 0) << "changed though refused";

  const struct {
    std::string text;
    const upd_keys* base;
    std::uint32_t line;
    const char* reason;
  } faults[] = {
      {"key_c = 01\n", nullptr, 1, "unknown name 'key_c'"},
      {"\n\nxtag = 01020300050607\n", &base, 3, "xtag: byte 4 is zero"},
      {"key_a = 0102030405060708\nkey_a = 0102030405060708", nullptr, 2,
       "key_a given twice (first on line 1)"},
      {"key_a 0102030405060708", nullptr, 1, "not NAME = HEX"},
      {std::string("key_a = 01\0", 11), nullptr, 1, "a zero byte in the text"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.reason);
    EXPECT_EQ(upd_keys_parse(f.text.data(), f.text.size(), f.base, &keys, &error), UPD_ERROR_KEYS);
    EXPECT_EQ(error.line, f.line);
    EXPECT_STREQ(error.reason, f.reason);
    // The error struct is optional; without it the status must be the same.
    EXPECT_EQ(upd_keys_parse(f.text.data(), f.text.size(), f.base, &keys, nullptr), UPD_ERROR_KEYS);
  }

  // Names left out keep the base's values; an empty text is the base itself.
  const std::string two = "key_b = f1e2d3c4b5a697   # b\nxtag=4142434445FE80\n";
  ASSERT_EQ(upd_keys_parse(two.data(), two.size(), &base, &keys, &error), UPD_OK);
  EXPECT_EQ(error.line, 0u);
  EXPECT_EQ(keys.size, sizeof keys);
  EXPECT_EQ(std::memcmp(keys.key_a, base.key_a, 8), 0);
  EXPECT_EQ(std::memcmp(keys.key_b, "\xf1\xe2\xd3\xc4\xb5\xa6\x97", 7), 0);
  EXPECT_EQ(std::memcmp(keys.xkey_1, base.xkey_1, 7), 0);
  EXPECT_EQ(std::memcmp(keys.xkey_2, base.xkey_2, 6), 0);
  // The digits 41 to 45 are the letters A to E, here from upper-case hex and without spaces round
  // the equals sign.
  EXPECT_EQ(std::memcmp(keys.xtag, "ABCDE\xfe\x80", 7), 0);
  // A null text is accepted with length 0 and gives the base, which for a null base is the
  // built-in set.
  ASSERT_EQ(upd_keys_parse(nullptr, 0, nullptr, &keys, nullptr), UPD_OK);
  EXPECT_EQ(std::memcmp(keys.key_a, built_in.key_a, 8), 0);
  EXPECT_EQ(std::memcmp(keys.xtag, built_in.xtag, 7), 0);

  // A set read so wraps as the model does with its keys.
  ASSERT_EQ(upd_keys_parse(two.data(), two.size(), nullptr, &keys, nullptr), UPD_OK);
  const std::string plain = random_bytes(1000, 47);
  std::string out(plain.size() + 6, '\0');
  std::size_t n = 0;
  ASSERT_EQ(
      upd_wrap(&keys, UPD_FORM_BASIC, 0, 0, plain.data(), plain.size(), out.data(), out.size(), &n),
      UPD_OK);
  // The text names only key_b and xtag, so the model gets the built-in key_a and the new key_b;
  // the basic form does not use xtag.
  EXPECT_TRUE(out == model::wrap_basic(plain, KEY_A, "\xf1\xe2\xd3\xc4\xb5\xa6\x97"));

  // Arguments.
  upd_keys small = keys;
  small.size = 4;
  upd_keys_error short_error = error;
  short_error.size = 4;
  // A null text is an error once its length is not 0.
  EXPECT_EQ(upd_keys_parse(nullptr, 1, nullptr, &keys, nullptr), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_keys_parse("", 0, nullptr, nullptr, nullptr), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_keys_parse("", 0, nullptr, &small, nullptr), UPD_ERROR_ARGUMENT);
  EXPECT_EQ(upd_keys_parse("", 0, nullptr, &keys, &short_error), UPD_ERROR_ARGUMENT);
  upd_keys zero = built_in;
  // The base is checked as well, even when the text is empty: a zero byte in it is UPD_ERROR_KEYS,
  // not an argument error.
  zero.xkey_2[5] = 0;
  EXPECT_EQ(upd_keys_parse("", 0, &zero, &keys, nullptr), UPD_ERROR_KEYS);
}

}  // namespace
}  // namespace upd::test
