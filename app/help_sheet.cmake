# The help sheet: its topics and their texts.
set(TAMSEL_HELP_SHEET_SOURCES src/view/help_sheet.cpp)

# Its tests in headless toolkit frames.
add_executable(tamsel_help_sheet_tests tests/help_sheet/help_sheet_test.cpp)
target_link_libraries(tamsel_help_sheet_tests PRIVATE tamsel_program tamsel_app tamsel_identity tamsel_warnings
  GTest::gtest_main)
target_include_directories(tamsel_help_sheet_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support tests/view tests/desktop)
gtest_discover_tests(tamsel_help_sheet_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${TAMSEL_TEST_ENVIRONMENT}")

# The sheet in the real window, on an X display of its own, with pictures of
# it kept beside the test results.
pkg_check_modules(HELP_SHEET_PNG REQUIRED IMPORTED_TARGET libpng)
add_executable(tamsel_help_sheet_live_tests tests/help_sheet/help_sheet_live_test.cpp)
target_link_libraries(tamsel_help_sheet_live_tests PRIVATE tamsel_program tamsel_app tamsel_identity
  PkgConfig::HELP_SHEET_PNG tamsel_warnings GTest::gtest_main)
target_include_directories(tamsel_help_sheet_live_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support tests/main_window
  tests/view tests/desktop)
target_compile_definitions(tamsel_help_sheet_live_tests PRIVATE TAMSEL_ARTIFACTS="${CMAKE_BINARY_DIR}/artifacts")
set_target_properties(tamsel_help_sheet_live_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/with_display.sh)
gtest_discover_tests(tamsel_help_sheet_live_tests DISCOVERY_TIMEOUT 60
  PROPERTIES RUN_SERIAL TRUE ENVIRONMENT "${TAMSEL_WINDOW_TEST_ENVIRONMENT}")
