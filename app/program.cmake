# The windowed program: the App, its frames and the main view.
include(view.cmake)
include(trim.cmake)
include(settings_sheet.cmake)
include(help_sheet.cmake)
include(automation.cmake)
set(TAMSEL_PROGRAM_PARTS ${TAMSEL_VIEW_SOURCES} ${TAMSEL_TRIM_SOURCES} ${TAMSEL_SETTINGS_SHEET_SOURCES}
  ${TAMSEL_HELP_SHEET_SOURCES} ${TAMSEL_AUTOMATION_SOURCES})
list(TRANSFORM TAMSEL_PROGRAM_PARTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
add_library(tamsel_program STATIC
  src/app.cpp
  src/frame.cpp
  src/program.cpp
  src/show_ui.cpp
  src/window_icon.cpp
  ${TAMSEL_PROGRAM_PARTS}
)
target_include_directories(tamsel_program PUBLIC src)
target_link_libraries(tamsel_program PUBLIC tamsel_app tamsel_ui tamsel_window tamsel_handoff tamsel_desktop
  PRIVATE tamsel_warnings)

# The main window in the test process, on an X display of its own.
add_executable(tamsel_main_window_tests tests/main_window/main_window_test.cpp tests/main_window/keyboard_test.cpp
  tests/window/x11_peer.cpp)
pkg_check_modules(MAIN_WINDOW_PNG REQUIRED IMPORTED_TARGET libpng)
target_link_libraries(tamsel_main_window_tests PRIVATE tamsel_program tamsel_app tamsel_identity PkgConfig::MAIN_WINDOW_PNG
  tamsel_update_test_support tamsel_warnings GTest::gtest_main)
target_include_directories(tamsel_main_window_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support tests/window)
target_compile_definitions(tamsel_main_window_tests PRIVATE TAMSEL_PROGRAM="$<TARGET_FILE:tamsel>"
  TAMSEL_ARTIFACTS="${CMAKE_BINARY_DIR}/artifacts" TAMSEL_TEST_PROGRAM_1_0_1="${tamsel_stripped_program_1_0_1}")
add_dependencies(tamsel_main_window_tests tamsel tamsel_stripped_test_programs)
set_target_properties(tamsel_main_window_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/with_display.sh)
gtest_discover_tests(tamsel_main_window_tests DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "${TAMSEL_WINDOW_TEST_ENVIRONMENT}")

add_executable(tamsel_program_unit_tests tests/main_window/app_test.cpp)
target_link_libraries(tamsel_program_unit_tests PRIVATE tamsel_program tamsel_app tamsel_identity tamsel_warnings
  GTest::gtest_main)
target_include_directories(tamsel_program_unit_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
gtest_discover_tests(tamsel_program_unit_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${TAMSEL_TEST_ENVIRONMENT}")
