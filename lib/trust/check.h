// Signed updates: the trusted keys, and one file's signature checked while the file is read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/file.h"
#include "trust/minisign.h"

namespace upd::trust {

using Keys = std::vector<PublicKey>;

// Reads the minisign public key files `paths` (regular files; links are followed) and the crypto
// library. Fails with what failed in `*where` (a path, or the library) and why in `*why`.
bool read_keys(const std::vector<std::string>& paths, Keys* keys, std::string* where,
               std::string* why);

// Why a file's signature is not valid.
enum class Refusal {
  none,
  missing,        // no FILE.minisig
  unreadable,     // FILE.minisig cannot be read, is not a regular file, or is no signature
  legacy,         // a legacy signature, over the file itself
  unknown_key,    // by a key that is not trusted
  bad_signature,  // the signature or the global signature does not verify
  other_name,     // the trusted comment names another file
};

// "missing", "unreadable", "legacy", "unknown key", "bad signature", "other name".
const char* refusal_name(Refusal r);

class HashThread;

// One file's signature, checked in two steps around the one pass that reads the file: begin()
// before its content is read, finish() after every byte went to update(), in order.
class SignatureCheck {
 public:
  explicit SignatureCheck(const Keys& keys);
  ~SignatureCheck();
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;

  // Reads `name`.minisig in `dir`, as the file itself is opened (a regular file only, never
  // through a link), and checks all that needs no content: its form, the algorithm, the key id,
  // the global signature and the name in the trusted comment, which must be `name` when it names
  // a file. `size` is the file's: a large one is hashed beside the reading. False when refused.
  bool begin(const platform::Directory& dir, const std::string& name, std::uint64_t size);
  // Refuses as unsigned a file that has no name to look for a signature beside (a stream).
  void refuse_unnamed();

  // The file's bytes, all of them, in order.
  void update(std::span<const std::uint8_t> bytes);
  // Whether the bytes given are what the signature signed. False when refused.
  bool finish();

  Refusal refusal() const { return refusal_; }
  // Why, for people: "signed by a key that is not trusted (key id 7A7F0B38F6729607)".
  const std::string& detail() const { return detail_; }

  // Removes the signature file read by begin(), while its name still leads to that file.
  void remove_signature(const platform::Directory& dir);

 private:
  bool refuse(Refusal r, std::string detail);

  const Keys& keys_;
  Signature signature_;
  const PublicKey* signer_ = nullptr;
  std::string signature_name_;
  platform::FileInfo signature_info_;
  std::unique_ptr<HashThread> hash_;
  Refusal refusal_ = Refusal::none;
  std::string detail_;
};

}  // namespace upd::trust
