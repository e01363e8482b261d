# Included by CTest before the tests (vx_discover_tests): lists the suites of
# the GoogleTest binary EXE and writes one CTest test per suite to OUT, with
# LABEL, ENV (NAME=value) and WORKDIR, and TIMEOUT seconds per case. A suite
# with a case that MEMORY_FILTER (a --gtest_filter, may be empty) names holds
# the resource lock "memory".
#
# A suite runs in one process with --gtest_filter=<suite>.*, so its time
# limit is its cases' limits added up, but never more than CTest's own
# default of 900 seconds nor less than one case's.
execute_process(COMMAND "${EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status
                TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

# Suites start in column 0 ("suite.", maybe followed by "  # TypeParam = ..."),
# their cases are indented.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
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
  execute_process(COMMAND "${EXE}" --gtest_list_tests "--gtest_filter=${MEMORY_FILTER}"
                  WORKING_DIRECTORY "${WORKDIR}"
                  OUTPUT_VARIABLE memory_listing ERROR_VARIABLE errors RESULT_VARIABLE status
                  TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${memory_listing}${errors}")
  endif()
  string(REPLACE ";" "," memory_listing "${memory_listing}")
  string(REPLACE "\n" ";" memory_lines "${memory_listing}")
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
