# kronvik_app: the program's start-up (entry steps, setup step, version clean-up, run marker,
# banner) with the Linux pieces it needs (message box, system facts, a thread with a chosen
# stack size), linked with every library the program `kronvik` is made of.
add_library(kronvik_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/upgrade.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_marker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/linux/message_box_gtk.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/linux/system_info.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/linux/thread_spawn.cpp)
kronvik_warnings(kronvik_app)
target_include_directories(kronvik_app PUBLIC ${PROJECT_SOURCE_DIR}/src)
pkg_check_modules(KRONVIK_APP_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
target_link_libraries(kronvik_app
  PUBLIC kronvik_server kronvik_core kronvik_log kronvik_platform kronvik_runtime kronvik_http
         kronvik_ui kronvik_tray kronvik_data_protection fmt::fmt Threads::Threads
  PRIVATE PkgConfig::KRONVIK_APP_GTK)
foreach(dep kronvik_commands kronvik_autostart)
  if(TARGET ${dep})
    target_link_libraries(kronvik_app PUBLIC ${dep})
  endif()
endforeach()
# Defined later in the tree (the shell and the program's embedded page): linked by name.
target_link_libraries(kronvik_app PUBLIC kronvik_shell kronvik_shell_gtk kronvik_page)
