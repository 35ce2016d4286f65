# kronvik_log: the log facility, the masking of secrets and the panic hook.
add_library(kronvik_log STATIC
  ${CMAKE_CURRENT_LIST_DIR}/logging.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redact.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panic_hook.cpp)
kronvik_warnings(kronvik_log)
target_include_directories(kronvik_log PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(kronvik_log
  PRIVATE KRONVIK_VERSION_TEXT="${KRONVIK_VERSION}"
          # Use the compiled Boost.Stacktrace library (libbacktrace) instead of header-only mode.
          BOOST_STACKTRACE_LINK BOOST_STACKTRACE_DYN_LINK)
target_link_libraries(kronvik_log
  PUBLIC kronvik_platform fmt::fmt
  PRIVATE spdlog::spdlog Boost::stacktrace_backtrace Threads::Threads)
