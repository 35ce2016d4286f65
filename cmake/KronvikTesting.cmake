# Test helpers: every suite registers through these so that ctest labels stay uniform.
# Labels: unit, integration, dbus, gui, page, bench. Every test program links the Linux
# adapters of the ports (kronvik_platform_linux).
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
include(GoogleTest)

# Every test gets KRONVIK_LEAK_DIR: dev servers leave fingerprints of their secrets there and
# suites keep their logs there, for the test leak_scan that runs after all others
# (tests/integration/leak_scan). Set in ctest's own environment, so that every test inherits it.
set(KRONVIK_LEAK_DIR ${CMAKE_BINARY_DIR}/leak-scan)
file(WRITE ${CMAKE_BINARY_DIR}/kronvik_leak_scan_env.cmake
  "set(ENV{KRONVIK_LEAK_DIR} \"${KRONVIK_LEAK_DIR}\")\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${CMAKE_BINARY_DIR}/kronvik_leak_scan_env.cmake)

# kronvik_gtest(NAME <name> LABEL <label> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <s>] [ENV <VAR=VALUE...>])
function(kronvik_gtest)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  kronvik_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kronvik_platform_linux GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}"
               FIXTURES_REQUIRED kronvik_leak_scan)
endfunction()

# kronvik_benchmark(NAME <name> SOURCES <files...> [LIBS <targets...>] [ARGS <args...>])
# Benchmarks run briefly under ctest (label bench) so that they keep building and running;
# run the binary by hand for real figures.
function(kronvik_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  kronvik_warnings(${B_NAME})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} kronvik_platform_linux benchmark::benchmark Threads::Threads)
  add_test(NAME ${B_NAME} COMMAND ${B_NAME} --benchmark_min_time=0.01 ${B_ARGS})
  set_tests_properties(${B_NAME} PROPERTIES LABELS bench TIMEOUT 300)
endfunction()

# kronvik_display_command(<var>): the command prefix of a test that needs an X display and a
# private session bus. Each test starts its search for a free display number at its own
# number: with `xvfb-run -a` alone, tests started together can pick the same number, and the
# one whose Xvfb lost the race runs against the other's display until that test ends. Each
# run also gets a runtime folder of its own (tests/support/private_runtime.sh).
find_program(KRONVIK_XVFB_RUN xvfb-run)
find_program(KRONVIK_DBUS_RUN_SESSION dbus-run-session)
function(kronvik_display_command out)
  get_property(number GLOBAL PROPERTY KRONVIK_NEXT_DISPLAY)
  if(NOT number)
    set(number 110)
  endif()
  math(EXPR next "${number} + 10")
  set_property(GLOBAL PROPERTY KRONVIK_NEXT_DISPLAY ${next})
  set(${out} /bin/sh ${PROJECT_SOURCE_DIR}/tests/support/private_runtime.sh
      ${KRONVIK_DBUS_RUN_SESSION} -- ${KRONVIK_XVFB_RUN} -a -n ${number}
      -s "-screen 0 1280x800x24" PARENT_SCOPE)
endfunction()
