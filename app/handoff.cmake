# The single-instance hand-over over a Unix-domain socket, and its tests.
add_library(tamsel_handoff STATIC src/shell/handoff.cpp)
target_include_directories(tamsel_handoff PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(tamsel_handoff PUBLIC tamsel_core PRIVATE tamsel_warnings)

add_executable(tamsel_handoff_tests tests/handoff_test.cpp)
target_link_libraries(tamsel_handoff_tests PRIVATE tamsel_handoff tamsel_warnings GTest::gtest_main)
target_include_directories(tamsel_handoff_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
gtest_discover_tests(tamsel_handoff_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${TAMSEL_TEST_ENVIRONMENT}")
