# The settings sheet (relative to app/) and its tests.
set(TAMSEL_SETTINGS_SHEET_SOURCES
  src/view/settings_general.cpp
  src/view/settings_limits.cpp
  src/view/settings_sheet.cpp
  src/view/settings_updates.cpp
)

# The sheet's texts and its body, drawn in headless toolkit frames.
add_executable(tamsel_settings_sheet_tests tests/settings_sheet/settings_sheet_test.cpp)
target_link_libraries(tamsel_settings_sheet_tests PRIVATE tamsel_program tamsel_app tamsel_identity tamsel_warnings
  GTest::gtest_main)
target_include_directories(tamsel_settings_sheet_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support tests/view)
gtest_discover_tests(tamsel_settings_sheet_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${TAMSEL_TEST_ENVIRONMENT}")

# The sheet in the real window, on an X display of its own, one test at a time.
pkg_check_modules(SETTINGS_SHEET_PNG REQUIRED IMPORTED_TARGET libpng)
add_executable(tamsel_settings_sheet_live_tests tests/settings_sheet/settings_sheet_live_test.cpp)
target_link_libraries(tamsel_settings_sheet_live_tests PRIVATE tamsel_program tamsel_app tamsel_identity
  tamsel_update_test_support PkgConfig::SETTINGS_SHEET_PNG tamsel_warnings GTest::gtest_main)
target_include_directories(tamsel_settings_sheet_live_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
  ${PROJECT_SOURCE_DIR}/tests/support/update tests/main_window tests/view)
target_compile_definitions(tamsel_settings_sheet_live_tests PRIVATE TAMSEL_ARTIFACTS="${CMAKE_BINARY_DIR}/artifacts")
set_target_properties(tamsel_settings_sheet_live_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/with_display.sh)
gtest_discover_tests(tamsel_settings_sheet_live_tests DISCOVERY_TIMEOUT 60
  PROPERTIES RUN_SERIAL TRUE ENVIRONMENT "${TAMSEL_WINDOW_TEST_ENVIRONMENT}")
