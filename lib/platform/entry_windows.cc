// The programs' entry on Windows: main gets its arguments in UTF-8, from the wide command line.
//
// Linked with --wrap=main, so the runtime's call of main lands here and the programs' shared
// main functions stay as they are. The runtime's own argv is in the ANSI code page, which cannot
// name every file.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/native_windows.h"

extern "C" int __real_main(int argc, char** argv);

extern "C" int __wrap_main(int argc, char** argv, char** /*envp*/) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return __real_main(argc, argv);
  static std::vector<std::string> args;
  static std::vector<char*> pointers;
  for (int i = 0; i < count; ++i) args.push_back(upd::platform::native::narrow(wide[i]));
  LocalFree(wide);
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  return __real_main(count, pointers.data());
}
