# Warnings for the project's own targets; -Werror in CI.
function(varnolt_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                         -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast)
  if(VARNOLT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
