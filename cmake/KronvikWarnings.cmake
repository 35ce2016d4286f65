# Warnings for the project's own targets; call kronvik_warnings(target) on each.
function(kronvik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(KRONVIK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
