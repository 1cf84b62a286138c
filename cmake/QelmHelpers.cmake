# qelm_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   One static library per package; DEPS are its public link dependencies,
#   which is where the architecture is written down.
function(qelm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  qelm_warnings(${name})
endfunction()

# qelm_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [PROPERTIES ...])
#   One GoogleTest executable, discovered by CTest when the tests run.
function(qelm_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qelm_testing GTest::gtest GTest::gmock GTest::gtest_main)
  qelm_warnings(${name})
  if(TARGET qelm_test_pch)
    target_precompile_headers(${name} REUSE_FROM qelm_test_pch)
    if(QELM_CCACHE_PCH)
      set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${QELM_CCACHE_PCH}")
    endif()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # One ENVIRONMENT entry only: test discovery splits a list value into
  # separate arguments, which shifts every property after it. The source
  # folder reaches tests through SourceDir() of qelm_testing.
  set(props ENVIRONMENT "QELM_BINARY_DIR=${CMAKE_BINARY_DIR}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${props} ${ARG_PROPERTIES})
endfunction()

function(qelm_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()

# qelm_test_pch()
#   The header every test executable reuses: built once per build folder
#   from an empty file with the test executables' own flags (the same
#   compile definitions, so the compiler accepts it for each of them).
function(qelm_test_pch)
  add_library(qelm_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(qelm_test_pch PRIVATE GTest::gtest GTest::gmock fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(qelm_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/core.h>
    <atomic> <filesystem> <mutex> <thread>)
  qelm_warnings(qelm_test_pch)
  if(QELM_CCACHE_PCH)
    set_target_properties(qelm_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${QELM_CCACHE_PCH}")
  endif()
endfunction()
