# Tray: the status word from the page, the tray menu, the status dot, the tray's creation,
# its updates and its events.
add_library(kronvik_tray STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tray_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp)
kronvik_warnings(kronvik_tray)
target_include_directories(kronvik_tray PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kronvik_tray PUBLIC kronvik_ui kronvik_shell nlohmann_json::nlohmann_json fmt::fmt)
foreach(dep kronvik_log)
  if(TARGET ${dep})
    target_link_libraries(kronvik_tray PUBLIC ${dep})
  endif()
endforeach()
# The dot's pixels follow single-precision arithmetic step by step; no fused multiply-adds.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tray.cpp
  PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
