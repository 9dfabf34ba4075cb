# tamsel_add_test(<target>
#   SOURCES <file>...        the test program's sources
#   LIBRARIES <library>...   what it links besides the warnings and GoogleTest's main
#   [INCLUDES <dir>...]      folders besides tests/support
#   [DEFINITIONS <def>...]   e.g. TAMSEL_PROGRAM="$<TARGET_FILE:tamsel>"
#   [DEPENDS <target>...]    what must be built before it runs
#   [DISPLAY]                run on an X display of its own (tests/support/with_display.sh)
#   [SESSION_BUS]            run on a private session bus (app/tests/shell/desktop/with_session_bus.sh)
#   [DESKTOP_PORTAL]         run on a private session bus that starts the desktop portal, on an X display of
#                            its own (app/tests/shell/desktop/with_desktop_portal.sh)
#   [ACCESSIBILITY_BUS]      run on a private session bus that starts the accessibility bus and its registry,
#                            on an X display of its own (app/tests/window/a11y/with_accessibility_bus.sh)
#   [DRAWS_WINDOW]           draws a real window in its own process: no leak check at exit
#   [LOOPBACK]               talks to 127.0.0.1 only, never through a proxy from the environment
#   [SERIAL]                 runs alone
#   [TIMEOUT <seconds>] [LABEL <label>])
# The program's test cases become tests of up to TAMSEL_TEST_GROUP_SIZE cases
# of one suite each, every group run in one process.
#
# Every test program's main (tests/support/test_main.cpp) ends a run in which
# a case skipped, and none failed, with status 77, which CTest reports as
# skipped instead of passed.
add_library(tamsel_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
target_link_libraries(tamsel_test_main PUBLIC GTest::gtest PRIVATE tamsel_warnings)

function(tamsel_add_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "DISPLAY;SESSION_BUS;DESKTOP_PORTAL;ACCESSIBILITY_BUS;DRAWS_WINDOW;LOOPBACK;SERIAL" "TIMEOUT;LABEL"
    "SOURCES;LIBRARIES;INCLUDES;DEFINITIONS;DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tamsel_add_test(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()

  add_executable(${target} ${arg_SOURCES})
  # A test's own code is optimised for debugging, which builds in half the
  # time; what it tests is built as the program is.
  target_compile_options(${target} PRIVATE -Og)
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} tamsel_warnings tamsel_test_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${arg_INCLUDES})
  if(arg_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
  set(emulator "")
  if(arg_DISPLAY)
    set(emulator ${PROJECT_SOURCE_DIR}/tests/support/with_display.sh)
  elseif(arg_SESSION_BUS)
    set(emulator ${PROJECT_SOURCE_DIR}/app/tests/shell/desktop/with_session_bus.sh)
  elseif(arg_DESKTOP_PORTAL)
    set(emulator ${PROJECT_SOURCE_DIR}/app/tests/shell/desktop/with_desktop_portal.sh)
  elseif(arg_ACCESSIBILITY_BUS)
    set(emulator ${PROJECT_SOURCE_DIR}/app/tests/window/a11y/with_accessibility_bus.sh)
  endif()

  if(arg_DRAWS_WINDOW)
    set(environment ${TAMSEL_WINDOW_TEST_ENVIRONMENT})
  else()
    set(environment ${TAMSEL_TEST_ENVIRONMENT})
  endif()
  if(arg_LOOPBACK)
    list(APPEND environment "no_proxy=127.0.0.1,localhost" "NO_PROXY=127.0.0.1,localhost")
  endif()
  set(properties "")
  if(arg_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(arg_LABEL)
    list(APPEND properties LABELS ${arg_LABEL})
  endif()

  # Once built, the program's cases become tests of a few cases each
  # (cmake/tamsel_test_groups.cmake).
  string(REGEX REPLACE "^tamsel_(.*)_tests$" "\\1" short_name "${target}")
  set(settings "${CMAKE_CURRENT_BINARY_DIR}/${target}_test_settings.cmake")
  set(tests "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake")
  file(GENERATE OUTPUT "${settings}" CONTENT "\
set(program [==[$<TARGET_FILE:${target}>]==])
set(short_name [==[${short_name}]==])
set(emulator [==[${emulator}]==])
set(working_directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(output [==[${tests}]==])
set(group_size ${TAMSEL_TEST_GROUP_SIZE})
set(environment [==[${environment}]==])
set(properties [==[${properties}]==])
set(timeout [==[${arg_TIMEOUT}]==])
")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "SETTINGS=${settings}" -P ${PROJECT_SOURCE_DIR}/cmake/tamsel_test_groups.cmake
    BYPRODUCTS "${tests}"
    VERBATIM)
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE "${include}" "\
if(EXISTS [==[${tests}]==])
  include([==[${tests}]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()
