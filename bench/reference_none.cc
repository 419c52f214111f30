// No reference library in this build.
#include "bench/reference.h"

namespace upd::bench {

std::span<const ReferenceCrc> reference_crcs() { return {}; }

}  // namespace upd::bench
