// Checksum kernels of other libraries, measured beside ours on the same buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace upd::bench {

struct ReferenceCrc {
  const char* name;
  std::uint16_t (*fn)(std::uint16_t r, const std::uint8_t* data, std::size_t n);
};

// Empty when the build found no such library.
std::span<const ReferenceCrc> reference_crcs();

}  // namespace upd::bench
