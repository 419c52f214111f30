# Shared compile settings: every target links upd_settings instead of setting flags itself.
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
