// Ed25519 and BLAKE2b-512 over libgcrypt, loaded by name on first use.
#include <gcrypt.h>

#include "platform/library.h"
#include "trust/crypto.h"

namespace upd::trust {
namespace {

// The library's functions, typed by its own header.
struct Gcrypt {
  // Filled in by load(). The pointers may be null while `ready` is false, so a caller tests
  // `ready` first or holds a handle that could only be opened when it was true.
  decltype(&gcry_check_version) check_version = nullptr;
  decltype(&gcry_control) control = nullptr;
  decltype(&gcry_md_open) md_open = nullptr;
  decltype(&gcry_md_write) md_write = nullptr;
  decltype(&gcry_md_read) md_read = nullptr;
  decltype(&gcry_md_close) md_close = nullptr;
  decltype(&gcry_sexp_build) sexp_build = nullptr;
  decltype(&gcry_sexp_release) sexp_release = nullptr;
  decltype(&gcry_pk_verify) pk_verify = nullptr;
  bool ready = false;
  std::string why;
};

// Ed25519 with BLAKE2b came with 1.8.
constexpr const char* MINIMUM_VERSION = "1.8.0";

// F is deduced from the field being filled, so the cast cannot disagree with the field's type.
// False when the library lacks the name, which ends the chain of tests in load().
template <typename F>
bool bind(void* library, const char* name, F* out) {
  *out = reinterpret_cast<F>(platform::library_symbol(library, name));
  return *out != nullptr;
}

Gcrypt load() {
  Gcrypt g;
  // The handle is neither kept nor closed here: the function pointers are good only while the
  // library stays loaded.
  void* library = platform::load_library(UPD_GCRYPT_LIBRARY, &g.why);
  if (library == nullptr) {
    g.why = std::string(UPD_GCRYPT_LIBRARY) + ": " + g.why;
    return g;
  }
  if (!bind(library, "gcry_check_version", &g.check_version) ||
      !bind(library, "gcry_control", &g.control) || !bind(library, "gcry_md_open", &g.md_open) ||
      !bind(library, "gcry_md_write", &g.md_write) || !bind(library, "gcry_md_read", &g.md_read) ||
      !bind(library, "gcry_md_close", &g.md_close) ||
      !bind(library, "gcry_sexp_build", &g.sexp_build) ||
      !bind(library, "gcry_sexp_release", &g.sexp_release) ||
      !bind(library, "gcry_pk_verify", &g.pk_verify)) {
    g.why = std::string(UPD_GCRYPT_LIBRARY) + ": a function is missing";
    return g;
  }
  // libgcrypt wants this call before its other functions, as it also initializes the library. It
  // gives null when the library is older than the version asked for.
  if (g.check_version(MINIMUM_VERSION) == nullptr) {
    g.why = std::string(UPD_GCRYPT_LIBRARY) + ": older than " + MINIMUM_VERSION;
    return g;
  }
  // Only public keys are handled: no secure memory, whose setup would warn on stderr.
  g.control(GCRYCTL_DISABLE_SECMEM, 0);
  // Comes after the settings, since it tells libgcrypt that its setup is over.
  g.control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  gcry_md_hd_t probe = nullptr;
  // Opening a hash once shows right away whether the algorithm can be had, so that `ready` answers
  // for it too.
  if (g.md_open(&probe, GCRY_MD_BLAKE2B_512, 0) != 0) {
    g.why = std::string(UPD_GCRYPT_LIBRARY) + ": no BLAKE2b-512";
    return g;
  }
  g.md_close(probe);
  g.ready = true;
  return g;
}

const Gcrypt& gcrypt() {
  // A local static is initialized once, even when several threads arrive together. A failed load
  // is kept as well and not tried again.
  static const Gcrypt g = load();
  return g;
}

}  // namespace

bool crypto_ready(std::string* why) {
  const Gcrypt& g = gcrypt();
  if (!g.ready) *why = g.why;
  return g.ready;
}

Blake2b::Blake2b() {
  const Gcrypt& g = gcrypt();
  gcry_md_hd_t h = nullptr;
  // On failure state_ stays null, which update() passes over and finish() reports.
  if (g.ready && g.md_open(&h, GCRY_MD_BLAKE2B_512, 0) == 0) state_ = h;
}

Blake2b::~Blake2b() {
  if (state_ != nullptr) gcrypt().md_close(static_cast<gcry_md_hd_t>(state_));
}

void Blake2b::update(std::span<const std::uint8_t> data) {
  if (state_ != nullptr && !data.empty()) {
    gcrypt().md_write(static_cast<gcry_md_hd_t>(state_), data.data(), data.size());
  }
}

bool Blake2b::finish(std::array<std::uint8_t, 64>* digest) {
  if (state_ == nullptr) return false;
  // Reading ends the hash: no more data may be fed after it. The digest belongs to the handle, so
  // it is copied out before the destructor closes that.
  const unsigned char* d = gcrypt().md_read(static_cast<gcry_md_hd_t>(state_), GCRY_MD_BLAKE2B_512);
  if (d == nullptr) return false;
  std::copy(d, d + 64, digest->begin());
  return true;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key,
                    std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 64>& signature) {
  const Gcrypt& g = gcrypt();
  if (!g.ready) return false;
  // All three start as null because the releases below run even when a build failed midway, and
  // releasing null does nothing.
  gcry_sexp_t key = nullptr, sig = nullptr, data = nullptr;
  bool valid = false;
  // The message is hashed with SHA-512 inside, as Ed25519 defines.
  if (g.sexp_build(&key, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32,
                   public_key.data()) == 0 &&
      g.sexp_build(&sig, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                   signature.data() + 32) == 0 &&
      g.sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                   static_cast<int>(message.size()), message.data()) == 0) {
    // Any error code, not just a mismatch, counts as not valid.
    valid = g.pk_verify(sig, data, key) == 0;
  }
  g.sexp_release(key);
  g.sexp_release(sig);
  g.sexp_release(data);
  return valid;
}

}  // namespace upd::trust
