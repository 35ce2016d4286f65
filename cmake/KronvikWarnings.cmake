# Warnings for the project's own targets; call kronvik_warnings(target) on each.
function(kronvik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  # g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete once
  # optimising (a false positive of its inliner); the frames are allocated and freed by Asio.
  target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  if(KRONVIK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
