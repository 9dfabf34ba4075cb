# libFuzzer targets of the readers of outside input (clang only), built when
# configured with -DTAMSEL_FUZZ=ON in a build folder of their own (scripts/fuzz.sh
# makes build-fuzz/). Every library is then built with libFuzzer's coverage,
# AddressSanitizer and UndefinedBehaviorSanitizer; only the targets'
# libraries are built (the tamsel_fuzzers target), never the window's.
#
# Each target lands in <build>/fuzz/ as tamsel_fuzz_<name>, with its
# dictionary beside it as <name>.dict when it has one. The seed corpora are
# written by tamsel_fuzz_seeds (app/tests/fuzz/make_seeds.cpp) with the
# project's own writers.
if(NOT TAMSEL_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TAMSEL_FUZZ needs clang (libFuzzer): configure with CXX=clang++.")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
set(TAMSEL_FUZZ_DIR ${PROJECT_BINARY_DIR}/fuzz)
file(MAKE_DIRECTORY ${TAMSEL_FUZZ_DIR})
add_custom_target(tamsel_fuzzers)

# tamsel_add_fuzzer(<name> SOURCES <file>... LIBRARIES <lib>... [DEFINITIONS <d>...]
#                   [DICTIONARY <file>])
function(tamsel_add_fuzzer name)
  cmake_parse_arguments(FUZZ "" "DICTIONARY" "SOURCES;LIBRARIES;DEFINITIONS" ${ARGN})
  set(target tamsel_fuzz_${name})
  add_executable(${target} ${FUZZ_SOURCES})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${FUZZ_LIBRARIES} tamsel_warnings)
  target_compile_definitions(${target} PRIVATE ${FUZZ_DEFINITIONS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TAMSEL_FUZZ_DIR})
  add_dependencies(tamsel_fuzzers ${target})
  if(FUZZ_DICTIONARY)
    configure_file(${FUZZ_DICTIONARY} ${TAMSEL_FUZZ_DIR}/${name}.dict COPYONLY)
  endif()
endfunction()
