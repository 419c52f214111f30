// Shared libraries by LoadLibraryEx.
#include <windows.h>

#include <string>

#include "platform/library.h"
#include "platform/native_windows.h"

namespace upd::platform {

void* load_library(const char* name, std::string* why) {
  // The program's own directory and the system's, never the current directory, where whoever
  // can write it could plant a library of that name; the library's own imports are looked for
  // the same way.
  HMODULE library =
      LoadLibraryExW(native::widen(name).c_str(), nullptr,
                     LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) {
    *why = "cannot be loaded (Windows error " + std::to_string(GetLastError()) + ")";
  }
  return library;
}

void* library_symbol(void* library, const char* symbol) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), symbol));
}

}  // namespace upd::platform
