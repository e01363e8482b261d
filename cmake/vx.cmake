include(GoogleTest)

# Tests parse Boost.Asio, Boost.Signals2, protobuf, GoogleTest and the
# standard library once per build, from one precompiled header that every
# test file shares; that halves a typical test compile. The program's own
# files build in batches instead (unity build): many are small, and for them
# loading the header would cost more than it saves. Test files must keep the
# flags and definitions the header was built with: gcc parses the headers as
# usual where they differ (-Winvalid-pch says so), clang fails the build.
function(vx_define_precompiled_headers)
  if(VX_FUZZ)
    return()
  endif()
  # Only system headers, built without the tests' own definitions, so that the
  # test bed's targets, which have none of them, can use it too.
  add_library(vx_pch_tests OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(vx_pch_tests PRIVATE vx_asio protobuf::libprotobuf GTest::gtest)
  target_precompile_headers(vx_pch_tests PRIVATE
    <algorithm> <chrono> <cstdint> <deque> <exception> <functional> <list> <map> <memory>
    <optional> <set> <stdexcept> <string> <string_view> <utility> <vector>
    <boost/asio/buffer.hpp> <boost/asio/error.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
    <boost/asio/ip/udp.hpp> <boost/asio/local/stream_protocol.hpp> <boost/asio/post.hpp>
    <boost/asio/read.hpp> <boost/asio/steady_timer.hpp> <boost/asio/write.hpp>
    <boost/signals2.hpp> <boost/system/system_error.hpp>
    <google/protobuf/generated_message_reflection.h> <google/protobuf/message.h>
    <google/protobuf/repeated_field.h> <google/protobuf/extension_set.h>
    <gtest/gtest.h>)
endfunction()

# A test file compiled with the shared header. The header names Boost.Asio's
# error categories, so the test links Boost.Asio's compiled part.
function(vx_use_test_header target)
  if(TARGET vx_pch_tests)
    target_precompile_headers(${target} REUSE_FROM vx_pch_tests)
    target_link_libraries(${target} PRIVATE vx_asio)
    # GoogleTest's own options (a definition), which the header was built with.
    target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
  endif()
endfunction()

# The test header for every C++ target of the folders added so far below
# PREFIX (a source path): the stand-ins and clients of the test bed parse the
# same headers as the tests.
function(vx_use_test_header_below prefix)
  get_property(folders DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    string(FIND "${folder}/" "${prefix}/" pos)
    if(NOT pos EQUAL 0)
      continue()
    endif()
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
        vx_use_test_header(${target})
      endif()
    endforeach()
  endforeach()
endfunction()

# Adds every folder below DIR that has a CMakeLists.txt, parents before children,
# so a new component only needs a CMakeLists.txt of its own.
#
# A fuzz build runs only the fuzz targets: everything outside fuzz/ is still
# defined, so that they can link it, but built only when one of them needs it.
function(vx_add_subdirectories dir)
  set(only_if_needed "")
  if(VX_FUZZ AND NOT dir MATCHES "^fuzz(/|$)")
    set(only_if_needed EXCLUDE_FROM_ALL)
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir} ${only_if_needed})
    return()
  endif()
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT lists)
  set(added "")
  foreach(file IN LISTS lists)
    get_filename_component(sub ${file} DIRECTORY)
    # A folder whose parent was added is the parent's business.
    set(covered FALSE)
    foreach(parent IN LISTS added)
      string(FIND "${sub}/" "${parent}/" pos)
      if(pos EQUAL 0)
        set(covered TRUE)
      endif()
    endforeach()
    if(NOT covered)
      add_subdirectory(${sub} ${only_if_needed})
      list(APPEND added ${sub})
    endif()
  endforeach()
endfunction()

# vx_library(name SOURCES ... DEPS ... [PRIVATE_DEPS ...])
# One static library per source folder; headers are included as "folder/name.hpp".
function(vx_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_SOURCES)
    # A folder whose first sources are still to come.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  # Files of one library compile together, a batch at a time: names in their
  # anonymous namespaces must differ across the library.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# vx_test(name SOURCES ... DEPS ... [LABELS ...] [TIMEOUT seconds] [EACH_CASE]
#         [MEMORY_TESTS pattern ...])
# A GoogleTest binary whose cases are listed when CTest runs, not at build time.
# MEMORY_TESTS: the cases (GoogleTest filter patterns, "suite.case" or
# "suite.*") that measure resident sizes; see vx_discover_tests.
function(vx_test name)
  cmake_parse_arguments(A "EACH_CASE" "TIMEOUT" "SOURCES;DEPS;LABELS;MEMORY_TESTS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  vx_test_executable(${name})
  vx_test_usage(${name})
  vx_use_test_header(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  vx_discover_tests(${name} LABELS ${A_LABELS} TIMEOUT ${A_TIMEOUT} EACH_CASE ${A_EACH_CASE}
                    MEMORY_TESTS ${A_MEMORY_TESTS})
endfunction()

# What every test, fuzz and bench source compiles against.
function(vx_test_usage target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE VX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# A test binary starts once per suite: linked without position independence,
# the loader has far fewer relocations to apply to it (under the sanitizers a
# third of a large binary's start). The daemon and the other programs keep it.
function(vx_test_executable target)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# The tests of a test binary as CTest tests. None in a fuzz build: it builds
# no tests and runs only its fuzz targets.
#
# A CTest test is one suite, run in a process of its own: under the sanitizers
# a test binary takes 0.3 to 0.5 s to start, longer than most suites take to
# run, so a process per case would spend most of the run starting. EACH_CASE
# keeps a process per case (when true), for binaries whose cases run programs
# of their own for seconds, so that those spread across the cores.
#
# The tests that MEMORY_TESTS names (a suite's test when one of its cases is
# named) hold the CTest resource lock "memory": no two tests that measure
# resident sizes run at once, whatever else the machine runs beside them.
function(vx_discover_tests target)
  cmake_parse_arguments(A "" "TIMEOUT;EACH_CASE" "LABELS;MEMORY_TESTS" ${ARGN})
  if(VX_FUZZ)
    return()
  endif()
  # The test keys, made once by the build (testbed/pki).
  add_dependencies(${target} vx_test_pki)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # One label per binary: the discovered tests' property list cannot carry more.
  set(label unit)
  if(A_LABELS)
    list(GET A_LABELS 0 label)
  endif()
  set(environment "VX_BUILD_DIR=${PROJECT_BINARY_DIR}")
  list(JOIN A_MEMORY_TESTS ":" memory_filter)
  if(A_EACH_CASE)
    # Listed twice: the memory tests with the lock, and all others.
    set(others_filter "")
    if(memory_filter)
      gtest_discover_tests(${target}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        TEST_FILTER "${memory_filter}"
        PROPERTIES LABELS ${label} TIMEOUT ${A_TIMEOUT} ENVIRONMENT ${environment} RESOURCE_LOCK memory)
      set(others_filter "-${memory_filter}")
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "${others_filter}"
      PROPERTIES LABELS ${label} TIMEOUT ${A_TIMEOUT} ENVIRONMENT ${environment})
    return()
  endif()
  # Listed when CTest starts, as gtest_discover_tests does: again only when
  # the binary is newer than the list.
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(GENERATE OUTPUT ${include} CONTENT
"set(EXE [==[$<TARGET_FILE:${target}>]==])
if(NOT EXISTS \"\${EXE}\")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
  return()
endif()
if(NOT EXISTS [==[${suites}]==] OR \"\${EXE}\" IS_NEWER_THAN [==[${suites}]==]
   OR \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN [==[${suites}]==])
  set(OUT [==[${suites}]==])
  set(LABEL ${label})
  set(TIMEOUT ${A_TIMEOUT})
  set(ENV [==[${environment}]==])
  set(MEMORY_FILTER [==[${memory_filter}]==])
  set(WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
  include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake]==])
endif()
include([==[${suites}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# vx_fuzzer(name SOURCES ... DEPS ... [SEEDS dir]): a libFuzzer target and a
# short smoke run; with SEEDS the run starts from that corpus (read only: new
# inputs go to a folder of the build) and a replay of it runs as a test too.
function(vx_fuzzer name)
  cmake_parse_arguments(A "" "SEEDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  vx_test_usage(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT DEFINED VX_FUZZ_SECONDS)
    set(VX_FUZZ_SECONDS 10)
  endif()
  set(corpus "")
  if(A_SEEDS)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME fuzz.${name}.seeds COMMAND ${name} -runs=0 ${A_SEEDS})
    set_tests_properties(fuzz.${name}.seeds PROPERTIES LABELS fuzz TIMEOUT 600)
  endif()
  add_test(NAME fuzz.${name}
           COMMAND ${name} -max_total_time=${VX_FUZZ_SECONDS} -rss_limit_mb=4096 -print_final_stats=0
                   ${corpus} ${A_SEEDS})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# vx_bench(name SOURCES ... DEPS ... [SMALL_ARGS ...]): a benchmark binary,
# run by hand for its figures. The default build also runs it once as a test
# (bench.<name>, label bench) at a small size, VX_BENCH_SMALL=1 and
# SMALL_ARGS (bench/support/small_run.hpp), so that a bench that no longer
# runs is seen: the test passes when the bench runs to its end without an
# error, whatever its figures; it is skipped where the bench returns
# vx::bench::cannot_run (77), as it does where this machine lacks what it
# measures against.
function(vx_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;SMALL_ARGS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  vx_test_usage(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} vx_bench_support benchmark::benchmark)
  add_test(NAME bench.${name} COMMAND ${name} ${A_SMALL_ARGS})
  # Google Benchmark reports a benchmark that failed this way and goes on.
  set_tests_properties(bench.${name} PROPERTIES LABELS bench TIMEOUT 300 SKIP_RETURN_CODE 77
                       ENVIRONMENT "VX_BENCH_SMALL=1;VX_BUILD_DIR=${PROJECT_BINARY_DIR}"
                       FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
endfunction()

# vx_folder_library(name [DEPS ...] [PRIVATE_DEPS ...] [EXCLUDE file ...])
# The library of a source folder: every .cpp in it, minus EXCLUDE.
function(vx_folder_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  vx_library(${name} SOURCES ${sources} DEPS ${A_DEPS} PRIVATE_DEPS ${A_PRIVATE_DEPS})
endfunction()

# vx_folder_tests(prefix DEPS ... [LABELS ...] [TIMEOUT s] [EACH_CASE])
# The tests of a folder: one binary, named prefix, of every *_test.cpp in it,
# so that a folder links once, not once per file. The files compile in
# batches (unity build), which shares the test header's loading and the
# GoogleTest templates among them: names in their anonymous namespaces must
# differ across the folder, and a helper outside one must not have the name of
# a different one in another file either (scripts/check-test-odr).
function(vx_folder_tests prefix)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  vx_test(${prefix} SOURCES ${tests} ${ARGN})
  set_target_properties(${prefix} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
endfunction()
