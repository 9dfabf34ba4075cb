# The desktop services: the app-menu entry, opening and revealing files, the
# desktop's dark mode and the clipboard (GDBus, GSettings and Xlib).
pkg_check_modules(DESKTOP_GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(DESKTOP_X11 REQUIRED IMPORTED_TARGET x11)
add_library(tamsel_desktop STATIC
  src/shell/desktop/clipboard.cpp
  src/shell/desktop/dark_mode.cpp
  src/shell/desktop/launch.cpp
  src/shell/desktop/launcher.cpp
  src/shell/desktop/shortcut.cpp
)
target_include_directories(tamsel_desktop PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(tamsel_desktop PUBLIC tamsel_core
  PRIVATE PkgConfig::DESKTOP_GIO PkgConfig::DESKTOP_X11 Threads::Threads tamsel_warnings)

# Tests that need no desktop session.
add_executable(tamsel_desktop_tests
  tests/desktop/launch_test.cpp
  tests/desktop/no_session_test.cpp
  tests/desktop/shortcut_test.cpp
)
target_link_libraries(tamsel_desktop_tests PRIVATE tamsel_desktop PkgConfig::DESKTOP_GIO tamsel_warnings
  GTest::gtest_main)
target_include_directories(tamsel_desktop_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
gtest_discover_tests(tamsel_desktop_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${TAMSEL_TEST_ENVIRONMENT}")

# Tests against small services of their own on a private session bus.
add_executable(tamsel_desktop_bus_tests tests/desktop/bus_test.cpp)
target_link_libraries(tamsel_desktop_bus_tests PRIVATE tamsel_desktop PkgConfig::DESKTOP_GIO tamsel_warnings
  GTest::gtest_main)
target_include_directories(tamsel_desktop_bus_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
set_target_properties(tamsel_desktop_bus_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/tests/desktop/with_session_bus.sh)
gtest_discover_tests(tamsel_desktop_bus_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${TAMSEL_TEST_ENVIRONMENT}")

# The clipboard, read back with xclip on an X display of its own.
add_executable(tamsel_desktop_x_tests tests/desktop/clipboard_test.cpp)
target_link_libraries(tamsel_desktop_x_tests PRIVATE tamsel_desktop PkgConfig::DESKTOP_X11 tamsel_warnings
  GTest::gtest_main)
target_include_directories(tamsel_desktop_x_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
set_target_properties(tamsel_desktop_x_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/with_display.sh)
# One at a time: each test talks to X servers it starts and stops itself.
gtest_discover_tests(tamsel_desktop_x_tests DISCOVERY_TIMEOUT 60
  PROPERTIES RUN_SERIAL TRUE ENVIRONMENT "${TAMSEL_TEST_ENVIRONMENT}")
