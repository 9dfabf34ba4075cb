# The updater's trust core: release information, validation, requests to the
# update server, download verification and unpacking. Headless; the program
# links it with one release identity, test programs with others.

pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(ZLIB REQUIRED)

add_library(tamsel_update STATIC
  src/update/manifest.cpp
  src/update/program_image.cpp
  src/update/release.cpp
  src/update/requests.cpp
  src/update/text_rules.cpp
  src/update/verify.cpp
)
target_include_directories(tamsel_update PUBLIC src)
# Needs a release identity library at link time (tamsel_identity or a test one).
target_link_libraries(tamsel_update PUBLIC tamsel_core
  PRIVATE PkgConfig::CURL PkgConfig::SODIUM ZLIB::ZLIB tamsel_warnings)

# The public half of the test release key. Its secret half is derived in
# tests/support/update/release_tool.cpp; the shipped program never carries it.
set(TAMSEL_TEST_PUBLIC_KEY "2CMbE4K6H2Jk7/id74/3x+FUa0jBsIm1MdSUUcyNmWM=")
if(TAMSEL_RELEASE_PUBLIC_KEY STREQUAL TAMSEL_TEST_PUBLIC_KEY)
  message(FATAL_ERROR "TAMSEL_RELEASE_PUBLIC_KEY is the test release key; the shipped program can't carry it.")
endif()
if(NOT TAMSEL_RELEASE_PUBLIC_KEY STREQUAL "" AND NOT TAMSEL_RELEASE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR "TAMSEL_RELEASE_PUBLIC_KEY must be 44 Base64 characters (a 32-byte Ed25519 key) or empty.")
endif()
string(LENGTH "${TAMSEL_RELEASE_PUBLIC_KEY}" tamsel_key_length)
if(NOT tamsel_key_length EQUAL 0 AND NOT tamsel_key_length EQUAL 44)
  message(FATAL_ERROR "TAMSEL_RELEASE_PUBLIC_KEY must be 44 Base64 characters (a 32-byte Ed25519 key) or empty.")
endif()
if(NOT TAMSEL_UPDATE_BASE_URL MATCHES "^https://[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "TAMSEL_UPDATE_BASE_URL must be https:// and a host name, without port, path or trailing /.")
endif()

# A release identity of its own, from the same generated source as the
# shipped one. An object library: its objects always join the link, so the
# order of libraries on the link line can't leave release_identity() out.
function(tamsel_add_identity name version build base_url public_key)
  set(PROJECT_VERSION "${version}")
  set(TAMSEL_BUILD_NUMBER "${build}")
  set(TAMSEL_UPDATE_BASE_URL "${base_url}")
  set(TAMSEL_RELEASE_PUBLIC_KEY "${public_key}")
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/release_identity.cpp.in
    ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp @ONLY)
  add_library(${name} OBJECT ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
endfunction()

# Test identities: the running release and the next one, with the test key.
tamsel_add_identity(tamsel_identity_test_1_0_0 1.0.0 202611171833 https://updates.orvane.example
  "${TAMSEL_TEST_PUBLIC_KEY}")
tamsel_add_identity(tamsel_identity_test_1_0_1 1.0.1 202611171834 https://updates.orvane.example
  "${TAMSEL_TEST_PUBLIC_KEY}")
# The running release as a build without a release key.
tamsel_add_identity(tamsel_identity_test_no_key 1.0.0 202611171833 https://updates.orvane.example "")

# Test programs: the program's own code, linked as the shipped program is
# but with a test identity in place of tamsel_identity; each is named
# "tamsel" in a folder of its own (test-programs/<version>/tamsel).
foreach(version 1.0.0 1.0.1)
  string(REPLACE "." "_" suffix ${version})
  add_executable(tamsel_test_program_${suffix} ${PROJECT_SOURCE_DIR}/app/src/main.cpp)
  target_link_libraries(tamsel_test_program_${suffix} PRIVATE
    "$<FILTER:$<TARGET_PROPERTY:tamsel,LINK_LIBRARIES>,EXCLUDE,^tamsel_identity$>"
    tamsel_identity_test_${suffix})
  set_target_properties(tamsel_test_program_${suffix} PROPERTIES
    OUTPUT_NAME tamsel RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/test-programs/${version})
endforeach()

# Test support, never shipped: the release tool and the loopback server.
add_library(tamsel_update_test_support STATIC
  ${PROJECT_SOURCE_DIR}/tests/support/update/loopback_server.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/update/release_tool.cpp
)
target_include_directories(tamsel_update_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests/support/update)
target_link_libraries(tamsel_update_test_support PUBLIC tamsel_update PkgConfig::SODIUM ZLIB::ZLIB Threads::Threads
  PRIVATE tamsel_warnings)

# The release tool as a command, for end-to-end runs: packs a program file,
# signs it with the test key and writes the files a server would publish.
add_executable(tamsel_release_tool ${PROJECT_SOURCE_DIR}/tests/support/update/release_tool_main.cpp)
target_link_libraries(tamsel_release_tool PRIVATE tamsel_update_test_support tamsel_identity_test_1_0_0 tamsel_warnings)

set(tamsel_update_test_environment ${TAMSEL_TEST_ENVIRONMENT})
list(APPEND tamsel_update_test_environment "no_proxy=127.0.0.1,localhost" "NO_PROXY=127.0.0.1,localhost")

add_executable(tamsel_update_tests
  tests/update/hostile_input_test.cpp
  tests/update/manifest_test.cpp
  tests/update/program_image_test.cpp
  tests/update/release_test.cpp
  tests/update/requests_test.cpp
  tests/update/verify_test.cpp
)
# The tests run as release 1.0.0 (build 202611171833) with the test key.
target_link_libraries(tamsel_update_tests PRIVATE tamsel_update tamsel_identity_test_1_0_0 tamsel_update_test_support
  tamsel_warnings GTest::gtest_main)
target_include_directories(tamsel_update_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(tamsel_update_tests PRIVATE TAMSEL_TEST_PUBLIC_KEY="${TAMSEL_TEST_PUBLIC_KEY}")
# Requests go to 127.0.0.1 only, never through a proxy from the environment.
gtest_discover_tests(tamsel_update_tests DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "${tamsel_update_test_environment}")

# The release note and the release tool on the built program files.
add_executable(tamsel_update_program_tests tests/update/program_files_test.cpp)
target_link_libraries(tamsel_update_program_tests PRIVATE tamsel_update tamsel_identity_test_1_0_0
  tamsel_update_test_support tamsel_warnings GTest::gtest_main)
target_include_directories(tamsel_update_program_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(tamsel_update_program_tests PRIVATE
  TAMSEL_PROGRAM="$<TARGET_FILE:tamsel>"
  TAMSEL_TEST_PROGRAM_1_0_1="$<TARGET_FILE:tamsel_test_program_1_0_1>"
  TAMSEL_RELEASE_TOOL="$<TARGET_FILE:tamsel_release_tool>"
  TAMSEL_TEST_PUBLIC_KEY="${TAMSEL_TEST_PUBLIC_KEY}")
add_dependencies(tamsel_update_program_tests tamsel tamsel_test_program_1_0_0 tamsel_test_program_1_0_1
  tamsel_release_tool)
gtest_discover_tests(tamsel_update_program_tests DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "${tamsel_update_test_environment}")

# Fuzzing (clang with libFuzzer only): configure with CXX=clang++ and
# -DTAMSEL_FUZZ=ON, then run e.g. ./tamsel_fuzz_zip -max_total_time=60.
option(TAMSEL_FUZZ "Build the libFuzzer targets of the update readers (clang only)" OFF)
if(TAMSEL_FUZZ)
  # Coverage for the readers themselves (and the JSON reader they use).
  target_compile_options(tamsel_update PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  target_compile_options(tamsel_core PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  foreach(reader manifest zip elf_note)
    add_executable(tamsel_fuzz_${reader} tests/update/fuzz/fuzz_${reader}.cpp)
    target_compile_options(tamsel_fuzz_${reader} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(tamsel_fuzz_${reader} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(tamsel_fuzz_${reader} PRIVATE tamsel_update tamsel_identity_test_1_0_0)
  endforeach()
endif()
