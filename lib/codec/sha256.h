// SHA-256 (FIPS 180-4), for fingerprints of key sets: short names that tell sets apart without
// showing them. No secret depends on it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace upd::codec {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of `data`.
Sha256Digest sha256(std::span<const std::uint8_t> data);

}  // namespace upd::codec
