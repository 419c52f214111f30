// What the programs say and the names they use, spelled once for every test.
#pragma once

#include <string>

namespace upd::test {

inline const std::string INPUT_FAILED = "ERROR: Couldn't open file..";
inline const std::string OUTPUT_FAILED = "ERROR: Failed incription output";
inline const std::string TOO_LARGE = "ERROR: File too large";
inline const std::string RECEIVED = "\r\nNetwork update received.\r\n";
inline const std::string TEMP_XXX = "temp.xxx";

// The wrappers' line on stderr when `name` cannot be opened.
inline std::string unopened_line(const std::string& name) {
  return "Cannot open " + name + " file For CRC check.\n";
}

}  // namespace upd::test
