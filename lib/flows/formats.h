// The key set this build was made with, and its two forms: the only place the flows learn them.
#pragma once

#include "codec/form.h"

namespace upd::flows {

const codec::KeySet& builtin_keys();
const codec::Formats& builtin_formats();

}  // namespace upd::flows
