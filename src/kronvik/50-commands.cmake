# Attendance commands: the dispatcher of the page's commands, the clock commands and the
# sign-in commands.
add_library(kronvik_commands STATIC
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands_login.cpp)
kronvik_warnings(kronvik_commands)
target_include_directories(kronvik_commands PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kronvik_commands PUBLIC kronvik_tray kronvik_ui kronvik_server kronvik_shell)

# The automatic clock-in and the autostart commands may be defined by a later fragment.
function(kronvik_commands_link_autostart)
  if(TARGET kronvik_autostart)
    target_link_libraries(kronvik_commands PUBLIC kronvik_autostart)
  endif()
endfunction()
if(TARGET kronvik_autostart)
  kronvik_commands_link_autostart()
else()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kronvik_commands_link_autostart)
endif()
