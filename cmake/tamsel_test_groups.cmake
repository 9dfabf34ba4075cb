# Run after a test program is built (cmake -D SETTINGS=<file> -P this file):
# lists the program's test cases and writes one CTest test for each run of up
# to `group_size` cases of one suite, run in one process.
#
# A process of the sanitizers' build takes about a second to start and end,
# and a test of a window starts an X server of its own: one process a case
# spent more of the run on that than on the cases themselves. Cases of one
# suite share their fixtures, so a group also makes a suite's clip once.
#
# SETTINGS sets: program, short_name, emulator, working_directory, output,
# group_size, environment (a list), properties (a list of names and values),
# timeout (for one case; a group gets it once per case).

include("${SETTINGS}")

set(command ${emulator} "${program}")
# The listing starts an X server for a window's tests: ten minutes only guard
# against one that hangs on a busy machine.
execute_process(
  COMMAND ${command} --gtest_list_tests
  WORKING_DIRECTORY "${working_directory}"
  TIMEOUT 600
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${program} failed (${result}):\n${listing}\n${errors}")
endif()

# One line a case: "Suite.Case". Suite lines end in a dot, case lines are
# indented; either may be followed by "  # GetParam() = ..." or the like.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #]+)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "(^|/)DISABLED_")
      set(suite "")
    else()
      list(APPEND suites "${suite}")
      set(cases_of_${suite} "")
    endif()
  elseif(suite AND line MATCHES "^  ([^ #]+)")
    set(case "${CMAKE_MATCH_1}")
    if(NOT case MATCHES "^DISABLED_")
      list(APPEND "cases_of_${suite}" "${suite}.${case}")
    endif()
  endif()
endforeach()

function(bracket value out)
  set(${out} "[==[${value}]==]" PARENT_SCOPE)
endfunction()

set(text "")
set(command_text "")
foreach(part IN LISTS command)
  bracket("${part}" quoted)
  string(APPEND command_text " ${quoted}")
endforeach()
# A bracket keeps the list whole: one property value of several entries.
bracket("${environment}" environment_text)
foreach(suite IN LISTS suites)
  set(cases ${cases_of_${suite}})
  list(LENGTH cases count)
  if(count EQUAL 0)
    continue()
  endif()
  math(EXPR groups "(${count} + ${group_size} - 1) / ${group_size}")
  math(EXPR last_group "${groups} - 1")
  foreach(group RANGE ${last_group})
    math(EXPR first "${group} * ${group_size}")
    list(SUBLIST cases ${first} ${group_size} members)
    list(LENGTH members members_count)
    list(JOIN members ":" filter)
    # Suites of one name live in several programs: the program's short name
    # comes first, e.g. "core: Conversion (1 of 3)", since CTest would give
    # the properties of one test to every test of its name.
    if(groups EQUAL 1)
      set(name "${short_name}: ${suite}")
    else()
      math(EXPR number "${group} + 1")
      set(name "${short_name}: ${suite} (${number} of ${groups})")
    endif()
    bracket("${name}" name)
    bracket("--gtest_filter=${filter}" filter)
    string(APPEND text "add_test(${name}${command_text} ${filter})\n")
    # A group in which a case skipped and none failed ends with 77
    # (tests/support/test_main.cpp): CTest reports it as skipped.
    set(group_properties ${properties} SKIP_RETURN_CODE 77)
    if(timeout)
      math(EXPR group_timeout "${timeout} * ${members_count}")
      list(APPEND group_properties TIMEOUT ${group_timeout})
    endif()
    string(APPEND text "set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY [==[${working_directory}]==]"
      " ENVIRONMENT ${environment_text} ${group_properties})\n")
  endforeach()
endforeach()

file(WRITE "${output}" "${text}")
