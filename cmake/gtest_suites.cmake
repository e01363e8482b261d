# Included by CTest before the tests (vx_discover_tests): lists the suites of
# the GoogleTest binary EXE and writes one CTest test per suite to OUT, with
# LABEL, ENV (NAME=value) and WORKDIR, and TIMEOUT seconds per case. A suite
# with a case that MEMORY_FILTER (a --gtest_filter, may be empty) names holds
# the resource lock "memory".
#
# A suite runs in one process with --gtest_filter=<suite>.*, so its time
# limit is its cases' limits added up, but never more than CTest's own
# default of 900 seconds nor less than one case's.

# The lines of the binary's list of cases under `filter` (may be empty),
# in `out`.
function(listed_lines filter out)
  set(args --gtest_list_tests)
  if(filter)
    list(APPEND args "--gtest_filter=${filter}")
  endif()
  execute_process(COMMAND "${EXE}" ${args}
                  WORKING_DIRECTORY "${WORKDIR}"
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status
                  TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${listing}${errors}")
  endif()
  string(REPLACE ";" "," listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Suites start in column 0 ("suite.", maybe followed by "  # TypeParam = ..."),
# their cases are indented.
listed_lines("" lines)
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()

set(memory_suites "")
if(MEMORY_FILTER)
  listed_lines("${MEMORY_FILTER}" memory_lines)
  foreach(line IN LISTS memory_lines)
    if(line MATCHES "^([^ #]+)\\.")
      list(APPEND memory_suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

set(script "")
foreach(suite IN LISTS suites)
  math(EXPR limit "${TIMEOUT} * ${cases_${suite}}")
  if(limit GREATER 900)
    set(limit 900)
  endif()
  if(limit LESS TIMEOUT)
    set(limit ${TIMEOUT})
  endif()
  string(APPEND script
    "add_test([==[${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
    " LABELS [==[${LABEL}]==] TIMEOUT ${limit} ENVIRONMENT [==[${ENV}]==])\n")
  # CTest reads this file under old policies: no IN_LIST.
  list(FIND memory_suites "${suite}" memory_at)
  if(NOT memory_at EQUAL -1)
    string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES RESOURCE_LOCK memory)\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")
