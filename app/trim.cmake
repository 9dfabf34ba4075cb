# The trim sheet (relative to app/) and its tests.
set(TAMSEL_TRIM_SOURCES
  src/view/trim_frames.cpp
  src/view/trim_sheet.cpp
  src/view/trim_timeline.cpp
)

# Its rules, its preview thread and its frames drawn without a window.
add_executable(tamsel_trim_tests
  tests/trim/trim_frames_test.cpp
  tests/trim/trim_sheet_test.cpp
)
target_link_libraries(tamsel_trim_tests PRIVATE tamsel_program tamsel_app tamsel_identity tamsel_warnings
  GTest::gtest_main)
target_include_directories(tamsel_trim_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support tests/view)
gtest_discover_tests(tamsel_trim_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${TAMSEL_TEST_ENVIRONMENT}")

# The sheet in the real window on an X display of its own, with pictures of
# it kept beside the test results.
add_executable(tamsel_trim_live_tests tests/trim/trim_live_test.cpp)
target_link_libraries(tamsel_trim_live_tests PRIVATE tamsel_program tamsel_app tamsel_identity tamsel_warnings
  GTest::gtest_main)
target_include_directories(tamsel_trim_live_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support tests/main_window
  tests/view)
target_compile_definitions(tamsel_trim_live_tests PRIVATE TAMSEL_ARTIFACTS="${CMAKE_BINARY_DIR}/artifacts")
set_target_properties(tamsel_trim_live_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/with_display.sh)
gtest_discover_tests(tamsel_trim_live_tests DISCOVERY_TIMEOUT 60
  PROPERTIES RUN_SERIAL TRUE ENVIRONMENT "${TAMSEL_WINDOW_TEST_ENVIRONMENT}")
