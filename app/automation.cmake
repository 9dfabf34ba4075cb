# The automation mode (relative to app/) and its tests.
set(TAMSEL_AUTOMATION_SOURCES
  src/automation/commands.cpp
  src/automation/generate.cpp
  src/automation/runner.cpp
  src/automation/state_report.cpp
  src/automation/waits.cpp
)

# The runner, its commands, waits and report against an App without a window.
add_executable(tamsel_automation_tests tests/automation/automation_test.cpp)
target_link_libraries(tamsel_automation_tests PRIVATE tamsel_program tamsel_app tamsel_identity tamsel_warnings
  GTest::gtest_main)
target_include_directories(tamsel_automation_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
gtest_discover_tests(tamsel_automation_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${TAMSEL_TEST_ENVIRONMENT}")

# The scripts in tests/automation/scripts run by the program itself on an X
# display of their own, one at a time (each encodes). Not under the
# sanitizers: they test the program as shipped, and their time limits are
# set for it.
if(NOT TAMSEL_SANITIZE)
  pkg_check_modules(AUTOMATION_PNG REQUIRED IMPORTED_TARGET libpng)
  add_executable(tamsel_automation_script_tests tests/automation/script_test.cpp)
  target_link_libraries(tamsel_automation_script_tests PRIVATE tamsel_program tamsel_app tamsel_identity
    PkgConfig::AUTOMATION_PNG tamsel_warnings GTest::gtest_main)
  target_include_directories(tamsel_automation_script_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(tamsel_automation_script_tests PRIVATE TAMSEL_PROGRAM="$<TARGET_FILE:tamsel>"
    TAMSEL_SCRIPTS="${CMAKE_CURRENT_SOURCE_DIR}/tests/automation/scripts")
  add_dependencies(tamsel_automation_script_tests tamsel)
  set_target_properties(tamsel_automation_script_tests PROPERTIES
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/with_display.sh)
  gtest_discover_tests(tamsel_automation_script_tests DISCOVERY_TIMEOUT 60
    PROPERTIES RUN_SERIAL TRUE TIMEOUT 120 LABELS automation ENVIRONMENT "${TAMSEL_TEST_ENVIRONMENT}")
endif()
