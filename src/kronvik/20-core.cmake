# kronvik_core: strict JSON records, configuration, command errors, request ids, URLs.
add_library(kronvik_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/json_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/form.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ids.cpp
  ${CMAKE_CURRENT_LIST_DIR}/errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp)
kronvik_warnings(kronvik_core)
target_include_directories(kronvik_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kronvik_core
  PUBLIC kronvik_log kronvik_platform CURL::libcurl nlohmann_json::nlohmann_json fmt::fmt)
