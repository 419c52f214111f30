# Build settings: the compile flags every target links through upd_settings, and the link flags of
# the programs (upd_program).
add_library(upd_settings INTERFACE)
# Designated initializers that leave members at their defaults are intended.
target_compile_options(upd_settings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(UPD_WERROR)
  target_compile_options(upd_settings INTERFACE -Werror)
endif()
if(UPD_SANITIZE)
  target_compile_options(upd_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(upd_settings INTERFACE -fsanitize=address,undefined)
endif()

# Linked by the programs only. Without a shared C++ runtime to load and relocate, a program starts
# like a C program, which is most of a run on a small file. Tests keep the shared runtime, as the
# system's GoogleTest does; the sanitizers need it. --as-needed drops libm, which g++ always adds.
# The Windows toolchain file links everything statically anyway.
add_library(upd_program INTERFACE)
if(UPD_STATIC_RUNTIME AND NOT WIN32)
  target_link_options(upd_program INTERFACE -static-libstdc++ -static-libgcc -Wl,--as-needed)
endif()
