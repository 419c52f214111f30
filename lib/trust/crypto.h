// The two primitives signed updates need, over the crypto library, which is loaded on first use
// so that a run that checks no signature neither loads nor pays for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace upd::trust {

// Loads and initializes the crypto library once. False, with the reason in `*why`, when it is
// missing or lacks Ed25519 or BLAKE2b-512; the other calls then fail too.
bool crypto_ready(std::string* why);

// BLAKE2b-512, fed in pieces.
class Blake2b {
 public:
  Blake2b();  // crypto_ready() must have succeeded; a failure shows in finish()
  ~Blake2b();
  Blake2b(const Blake2b&) = delete;
  Blake2b& operator=(const Blake2b&) = delete;

  void update(std::span<const std::uint8_t> data);
  // The digest of everything fed; false when the hash could not be had.
  bool finish(std::array<std::uint8_t, 64>* digest);

 private:
  void* state_ = nullptr;
};

// Whether `signature` is a valid Ed25519 signature of `message` by `public_key`.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key,
                    std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 64>& signature);

}  // namespace upd::trust
