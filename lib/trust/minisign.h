// minisign's public key and signature files, parsed: text in, fields out; no crypto, no files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace upd::trust {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};  // Ed25519
};

enum class Algorithm {
  hashed,  // "ED": Ed25519 over the BLAKE2b-512 of the file
  legacy,  // "Ed": Ed25519 over the file itself
};

struct Signature {
  Algorithm algorithm = Algorithm::hashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: ", without the line end
  std::array<std::uint8_t, 64> global_signature{};  // over `signature` then the trusted comment
};

// Larger files are no key or signature: minisign's comments stay far below these.
inline constexpr std::size_t MAX_KEY_FILE = 4096;
inline constexpr std::size_t MAX_SIGNATURE_FILE = 16384;

// Parses a public key file: "untrusted comment: ..." and the base64 of "Ed", the key id and the
// key, each on its line ("\n" or "\r\n"), nothing after but empty lines. Returns nullptr, or
// what is wrong ("several keys in one file"). The untrusted comment is neither checked nor kept.
const char* parse_public_key(std::string_view text, PublicKey* out);

// Parses a signature file: an untrusted comment, the base64 of the algorithm, key id and
// signature, "trusted comment: ...", the base64 of the global signature. Returns nullptr, or
// what is wrong. The trusted comment's bytes are kept as they are, whatever they are.
const char* parse_signature(std::string_view text, Signature* out);

// The name the trusted comment's "file:" field gives (the first tab-separated field that starts
// so), or nothing when it names no file.
std::optional<std::string_view> signed_file_name(std::string_view trusted_comment);

// Standard base64 with padding, as minisign writes it. Decoding is strict: a length that is not
// a multiple of 4, a character outside the alphabet, padding before the end or bits left over
// that are not zero make it fail, so that each byte string has one spelling.
std::string base64_encode(const std::uint8_t* data, std::size_t size);
bool base64_decode(std::string_view text, std::vector<std::uint8_t>* out);

// The key id as minisign's comments show it: 16 hex digits of its little-endian value.
std::string key_id_hex(const KeyId& id);

}  // namespace upd::trust
