# The main view's panels: top bar, destination panel, bottom bar and toasts.
set(TAMSEL_VIEW_SOURCES
  src/view/bottom_bar.cpp
  src/view/destination_panel.cpp
  src/view/toasts.cpp
  src/view/top_bar.cpp
)

# Their tests, drawn in headless toolkit frames.
add_executable(tamsel_view_tests
  tests/view/bottom_bar_test.cpp
  tests/view/destination_panel_test.cpp
  tests/view/toasts_test.cpp
  tests/view/top_bar_test.cpp
)
target_link_libraries(tamsel_view_tests PRIVATE tamsel_program tamsel_warnings GTest::gtest_main)
target_include_directories(tamsel_view_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
gtest_discover_tests(tamsel_view_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${TAMSEL_TEST_ENVIRONMENT}")
