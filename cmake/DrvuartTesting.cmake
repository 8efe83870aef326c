# GoogleTest is always built from Debian's sources, so that every build
# (native, sanitizers, cross) compiles it with the same flags as the project.
set(DRVUART_GTEST_SRC "/usr/src/googletest" CACHE PATH "GoogleTest source tree")
if(NOT EXISTS ${DRVUART_GTEST_SRC}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${DRVUART_GTEST_SRC} (apt-get install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${DRVUART_GTEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

include(GoogleTest)

# Slow builds (sanitizers, emulation) get a factor that tests may read to
# choose rates and deadlines; never a reason to sleep.
if(DRVUART_SANITIZE OR CMAKE_CROSSCOMPILING)
  set(DRVUART_SLOW_BUILD 1)
else()
  set(DRVUART_SLOW_BUILD 0)
endif()

set(_drvuart_test_definitions DRVUART_SLOW_BUILD=${DRVUART_SLOW_BUILD}
                               DRVUART_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                               DRVUART_BINARY_DIR="${CMAKE_BINARY_DIR}")

# GoogleTest's header and the standard headers most tests use, precompiled once
# per build and reused by every test program: parsing them was a good part of
# each test file's compile time. (Only headers outside the project, so that a
# change to the project's own headers rebuilds nothing more than before.) A
# test program whose compile options differ from the rest cannot use it (GCC
# says so, an error here): give it DISABLE_PRECOMPILE_HEADERS ON.
set(_pch_src ${CMAKE_BINARY_DIR}/drvuart_test_pch.cpp)
if(NOT EXISTS ${_pch_src})
  file(WRITE ${_pch_src} "// The precompiled header's own unit (empty).\n")
endif()
add_library(drvuart_test_pch OBJECT ${_pch_src})
target_link_libraries(drvuart_test_pch PRIVATE GTest::gtest)
target_compile_definitions(drvuart_test_pch PRIVATE ${_drvuart_test_definitions})
target_precompile_headers(drvuart_test_pch PRIVATE
  <gtest/gtest.h>
  <algorithm> <atomic> <chrono> <condition_variable> <cstring> <functional> <memory>
  <mutex> <optional> <random> <string> <thread> <vector>)

# Helpers that several test programs list among their SOURCES: each is
# compiled once per build (an object library of its own) and its object linked
# into every program that lists it, instead of once per program.
#   drvuart_test_helper(SOURCE file LIBS lib... INCLUDES dir...)
function(drvuart_test_helper)
  cmake_parse_arguments(H "" "SOURCE" "LIBS;INCLUDES" ${ARGN})
  cmake_path(ABSOLUTE_PATH H_SOURCE BASE_DIRECTORY ${CMAKE_SOURCE_DIR} NORMALIZE)
  cmake_path(GET H_SOURCE STEM _stem)
  cmake_path(GET H_SOURCE PARENT_PATH _dir)
  set(_lib drvuart_test_helper_${_stem})
  add_library(${_lib} OBJECT ${H_SOURCE})
  target_link_libraries(${_lib} PRIVATE ${H_LIBS} GTest::gtest Threads::Threads)
  target_include_directories(${_lib} PRIVATE ${_dir} ${H_INCLUDES} ${CMAKE_SOURCE_DIR}/tests/common)
  target_compile_definitions(${_lib} PRIVATE ${_drvuart_test_definitions})
  target_precompile_headers(${_lib} REUSE_FROM drvuart_test_pch)
  set_property(GLOBAL PROPERTY DRVUART_TEST_HELPER:${H_SOURCE} ${_lib})
endfunction()

drvuart_test_helper(SOURCE tests/board/child_process.cpp)
drvuart_test_helper(SOURCE tests/driver_core/core_fixture.cpp LIBS drvuart_driver)
drvuart_test_helper(SOURCE tests/secondary/secondary_fixture.cpp LIBS drvuart_driver
                    INCLUDES ${CMAKE_SOURCE_DIR}/tests/driver_core)

# drvuart_add_gtest(NAME SOURCES src... LIBS lib... [TIMEOUT s] [RUN_SERIAL] [WHOLE] [LABELS label...])
# One executable; every test case runs in a fresh process. WHOLE also runs
# the executable once with all its cases in one process, in random order
# (test NAME.whole): nothing a case leaves may reach the next. RUN_SERIAL keeps
# CTest from running anything else at the same time: for the paced runs at
# full line rate, whose interrupt latency other test processes' real-time
# threads would compete with.
function(drvuart_add_gtest NAME)
  cmake_parse_arguments(T "RUN_SERIAL;WHOLE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(_sources)
  set(_helpers)
  foreach(_src IN LISTS T_SOURCES)
    cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE _abs)
    get_property(_helper GLOBAL PROPERTY DRVUART_TEST_HELPER:${_abs})
    if(_helper)
      list(APPEND _helpers ${_helper})
    else()
      list(APPEND _sources ${_src})
    endif()
  endforeach()
  add_executable(${NAME} ${_sources})
  target_link_libraries(${NAME} PRIVATE ${_helpers} ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Helpers every test area shares (waiting with a deadline).
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  target_compile_definitions(${NAME} PRIVATE ${_drvuart_test_definitions})
  target_precompile_headers(${NAME} REUSE_FROM drvuart_test_pch)
  set(_properties TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${T_RUN_SERIAL})
  if(T_LABELS)
    list(APPEND _properties LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${NAME}
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${_properties})
  if(T_WHOLE)
    add_test(NAME ${NAME}.whole COMMAND ${NAME} --gtest_shuffle)
    set_tests_properties(${NAME}.whole PROPERTIES TIMEOUT 900 RUN_SERIAL ${T_RUN_SERIAL})
  endif()
endfunction()
