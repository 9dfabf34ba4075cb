# The updater around the trust core: status, checks and downloads, the staged
# folder, the swap with rollback, the update log, the console test mode and
# the schedule. Needs no window; the program's console modes use it.
add_library(tamsel_updater STATIC
  src/update/check.cpp
  src/update/install.cpp
  src/update/schedule.cpp
  src/update/staged.cpp
  src/update/state.cpp
  src/update/update_log.cpp
  src/update/update_test.cpp
)
target_include_directories(tamsel_updater PUBLIC src)
target_link_libraries(tamsel_updater PUBLIC tamsel_update tamsel_core Threads::Threads PRIVATE tamsel_warnings)
target_link_libraries(tamsel_app PUBLIC tamsel_updater)

set(tamsel_updater_test_environment ${TAMSEL_TEST_ENVIRONMENT})
list(APPEND tamsel_updater_test_environment "no_proxy=127.0.0.1,localhost" "NO_PROXY=127.0.0.1,localhost")

# The test programs without their symbols: the same programs with the same
# release note, a fraction of the size, so that packing, checking and
# copying them keeps the tests fast.
set(tamsel_stripped_test_programs "")
foreach(version 1.0.0 1.0.1)
  string(REPLACE "." "_" suffix ${version})
  set(stripped ${PROJECT_BINARY_DIR}/test-programs/stripped/${version}/tamsel)
  add_custom_command(OUTPUT ${stripped}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/test-programs/stripped/${version}
    COMMAND ${CMAKE_STRIP} --strip-all -o ${stripped} $<TARGET_FILE:tamsel_test_program_${suffix}>
    DEPENDS tamsel_test_program_${suffix}
    VERBATIM)
  set(tamsel_stripped_program_${suffix} ${stripped})
  list(APPEND tamsel_stripped_test_programs ${stripped})
endforeach()
add_custom_target(tamsel_stripped_test_programs DEPENDS ${tamsel_stripped_test_programs})

# In-process tests: they run as release 1.0.0 with the test key, against the
# loopback server, with the cache in a temporary folder.
add_executable(tamsel_updater_tests
  tests/update/check_test.cpp
  tests/update/install_test.cpp
  tests/update/schedule_test.cpp
  tests/update/state_test.cpp
)
target_link_libraries(tamsel_updater_tests PRIVATE tamsel_updater tamsel_identity_test_1_0_0
  tamsel_update_test_support tamsel_warnings GTest::gtest_main)
target_include_directories(tamsel_updater_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(tamsel_updater_tests PRIVATE
  TAMSEL_TEST_PROGRAM_1_0_0="${tamsel_stripped_program_1_0_0}"
  TAMSEL_TEST_PROGRAM_1_0_1="${tamsel_stripped_program_1_0_1}")
add_dependencies(tamsel_updater_tests tamsel_stripped_test_programs)
gtest_discover_tests(tamsel_updater_tests DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "${tamsel_updater_test_environment}")

# End to end: test programs copied into temporary folders update themselves
# with "--update-test" from the loopback server.
add_executable(tamsel_update_e2e_tests tests/update/end_to_end_test.cpp)
target_link_libraries(tamsel_update_e2e_tests PRIVATE tamsel_updater tamsel_identity_test_1_0_0
  tamsel_update_test_support tamsel_warnings GTest::gtest_main)
target_include_directories(tamsel_update_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(tamsel_update_e2e_tests PRIVATE
  TAMSEL_TEST_PROGRAM_1_0_0="${tamsel_stripped_program_1_0_0}"
  TAMSEL_TEST_PROGRAM_1_0_1="${tamsel_stripped_program_1_0_1}")
add_dependencies(tamsel_update_e2e_tests tamsel_stripped_test_programs)
gtest_discover_tests(tamsel_update_e2e_tests DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "${tamsel_updater_test_environment}" RUN_SERIAL TRUE)

# A build without a release key refuses a newer release before it downloads
# or discards anything.
add_executable(tamsel_updater_no_key_tests tests/update/no_key_test.cpp)
target_link_libraries(tamsel_updater_no_key_tests PRIVATE tamsel_updater tamsel_identity_test_no_key
  tamsel_update_test_support tamsel_warnings GTest::gtest_main)
target_include_directories(tamsel_updater_no_key_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
gtest_discover_tests(tamsel_updater_no_key_tests DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "${tamsel_updater_test_environment}")
