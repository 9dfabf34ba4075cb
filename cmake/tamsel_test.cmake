# tamsel_add_test(<target>
#   SOURCES <file>...        the test program's sources
#   LIBRARIES <library>...   what it links besides the warnings and GoogleTest's main
#   [INCLUDES <dir>...]      folders besides tests/support
#   [DEFINITIONS <def>...]   e.g. TAMSEL_PROGRAM="$<TARGET_FILE:tamsel>"
#   [DEPENDS <target>...]    what must be built before it runs
#   [DISPLAY]                run on an X display of its own (tests/support/with_display.sh)
#   [SESSION_BUS]            run on a private session bus (app/tests/desktop/with_session_bus.sh)
#   [DRAWS_WINDOW]           draws a real window in its own process: no leak check at exit
#   [LOOPBACK]               talks to 127.0.0.1 only, never through a proxy from the environment
#   [SERIAL]                 runs alone
#   [TIMEOUT <seconds>] [LABEL <label>])
# Every test case of the program becomes a test of its own.
function(tamsel_add_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "DISPLAY;SESSION_BUS;DRAWS_WINDOW;LOOPBACK;SERIAL" "TIMEOUT;LABEL"
    "SOURCES;LIBRARIES;INCLUDES;DEFINITIONS;DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tamsel_add_test(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()

  add_executable(${target} ${arg_SOURCES})
  # A test's own code is optimised for debugging, which builds in half the
  # time; what it tests is built as the program is.
  target_compile_options(${target} PRIVATE -Og)
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} tamsel_warnings GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${arg_INCLUDES})
  if(arg_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
  if(arg_DISPLAY)
    set_target_properties(${target} PROPERTIES
      CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/with_display.sh)
  elseif(arg_SESSION_BUS)
    set_target_properties(${target} PROPERTIES
      CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/app/tests/desktop/with_session_bus.sh)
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
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_LABEL)
    list(APPEND properties LABELS ${arg_LABEL})
  endif()
  # gtest_discover_tests flattens a list value: of an environment with more
  # than one entry only the first is set, and the rest is read as further
  # property names and values. The order below keeps the properties every
  # test had before this function; mending that is a change of its own.
  if(arg_LOOPBACK)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${environment}" ${properties})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties} ENVIRONMENT "${environment}")
  endif()
endfunction()
