# Desktop user interface on the shell port: the manifest and page serving, the main
# window with notifications, and the webview crash monitor.
add_library(kronvik_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webview_monitor.cpp)
kronvik_warnings(kronvik_ui)
pkg_check_modules(KRONVIK_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
target_include_directories(kronvik_ui PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kronvik_ui PUBLIC nlohmann_json::nlohmann_json fmt::fmt
  PRIVATE PkgConfig::KRONVIK_BROTLIDEC)
foreach(dep kronvik_log)
  if(TARGET ${dep})
    target_link_libraries(kronvik_ui PUBLIC ${dep})
  endif()
endforeach()
# The shell port is defined later (src/shell); link by name.
target_link_libraries(kronvik_ui PUBLIC kronvik_shell)

include(${PROJECT_SOURCE_DIR}/tools/embed/KronvikEmbed.cmake)
