# The main view's panels: top bar, destination panel, job list, bottom bar and toasts.
set(TAMSEL_VIEW_SOURCES
  src/view/bottom_bar.cpp
  src/view/destination_panel.cpp
  src/view/drag_out.cpp
  src/view/job_card.cpp
  src/view/job_list.cpp
  src/view/poster_textures.cpp
  src/view/sheet_frame.cpp
  src/view/toasts.cpp
  src/view/top_bar.cpp
)

# Their tests, drawn in headless toolkit frames.
add_executable(tamsel_view_tests
  tests/view/bottom_bar_test.cpp
  tests/view/destination_panel_test.cpp
  tests/view/job_card_test.cpp
  tests/view/job_list_test.cpp
  tests/view/sheet_frame_test.cpp
  tests/view/toasts_test.cpp
  tests/view/top_bar_test.cpp
)
target_link_libraries(tamsel_view_tests PRIVATE tamsel_program tamsel_app tamsel_identity tamsel_warnings GTest::gtest_main)
target_include_directories(tamsel_view_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
gtest_discover_tests(tamsel_view_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${TAMSEL_TEST_ENVIRONMENT}")

# The job list in the real window, and the drag-out source, on an X display
# of their own.
find_package(X11 REQUIRED)
add_executable(tamsel_job_list_live_tests tests/view/job_list_live_test.cpp tests/view/drag_out_test.cpp
  tests/view/main_view_live_test.cpp)
target_link_libraries(tamsel_job_list_live_tests PRIVATE tamsel_program tamsel_app tamsel_identity X11::X11
  tamsel_warnings GTest::gtest_main)
target_include_directories(tamsel_job_list_live_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support tests/main_window)
target_compile_definitions(tamsel_job_list_live_tests PRIVATE
  TAMSEL_ARTIFACTS="${CMAKE_BINARY_DIR}/artifacts")
set_target_properties(tamsel_job_list_live_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/with_display.sh)
# One at a time: each drives a window, a clip writer and the X server hard.
gtest_discover_tests(tamsel_job_list_live_tests DISCOVERY_TIMEOUT 60
  PROPERTIES RUN_SERIAL TRUE ENVIRONMENT "${TAMSEL_WINDOW_TEST_ENVIRONMENT}")

# Hover texts, menus, hairlines, the list's scroll bar and toasts over a sheet
# as the real window draws them, with pictures kept beside the results.
add_executable(tamsel_window_look_live_tests tests/view/window_look_live_test.cpp)
target_link_libraries(tamsel_window_look_live_tests PRIVATE tamsel_program tamsel_app tamsel_identity
  tamsel_warnings GTest::gtest_main)
target_include_directories(tamsel_window_look_live_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
  tests/main_window)
target_compile_definitions(tamsel_window_look_live_tests PRIVATE TAMSEL_ARTIFACTS="${CMAKE_BINARY_DIR}/artifacts")
set_target_properties(tamsel_window_look_live_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/with_display.sh)
gtest_discover_tests(tamsel_window_look_live_tests DISCOVERY_TIMEOUT 60
  PROPERTIES RUN_SERIAL TRUE ENVIRONMENT "${TAMSEL_WINDOW_TEST_ENVIRONMENT}")

# A quarter of an hour of generated video, clicked through in the real
# window. Writing the clip takes minutes under the sanitizers, so only the
# plain build runs it.
if(NOT TAMSEL_SANITIZE)
  add_executable(tamsel_long_clip_live_tests tests/view/long_clip_live_test.cpp)
  target_link_libraries(tamsel_long_clip_live_tests PRIVATE tamsel_program tamsel_app tamsel_identity
    tamsel_warnings GTest::gtest_main)
  target_include_directories(tamsel_long_clip_live_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
    tests/main_window)
  target_compile_definitions(tamsel_long_clip_live_tests PRIVATE TAMSEL_ARTIFACTS="${CMAKE_BINARY_DIR}/artifacts")
  set_target_properties(tamsel_long_clip_live_tests PROPERTIES
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/with_display.sh)
  gtest_discover_tests(tamsel_long_clip_live_tests DISCOVERY_TIMEOUT 60
    PROPERTIES RUN_SERIAL TRUE TIMEOUT 900 ENVIRONMENT "${TAMSEL_WINDOW_TEST_ENVIRONMENT}")
endif()
