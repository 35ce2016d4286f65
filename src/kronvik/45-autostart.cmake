# Automatic clock-in and desktop integration: the clock-in gate and command, the start entry,
# the unlock task, power and session notifications, with their Linux adapters (XDG autostart
# entry, no-op task scheduler, logind and ScreenSaver over GDBus).
pkg_check_modules(KRONVIK_GIO REQUIRED IMPORTED_TARGET gio-2.0)

add_library(kronvik_autostart STATIC
  ${CMAKE_CURRENT_LIST_DIR}/auto_clock_in.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unlock_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/power.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_session.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/linux/xdg_autostart.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/linux/task_scheduler.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/linux/gdbus_listen.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/linux/logind_power.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/linux/screensaver.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/linux/logind_session.cpp)
kronvik_warnings(kronvik_autostart)
target_include_directories(kronvik_autostart PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kronvik_autostart
  PUBLIC kronvik_server kronvik_ui kronvik_runtime kronvik_platform nlohmann_json::nlohmann_json
         fmt::fmt Boost::headers
  PRIVATE PkgConfig::KRONVIK_GIO)
# The shell port is defined later (src/shell); link by name.
target_link_libraries(kronvik_autostart PUBLIC kronvik_shell)
