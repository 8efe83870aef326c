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

# drvuart_add_gtest(NAME SOURCES src... LIBS lib... [TIMEOUT s] [RUN_SERIAL] [WHOLE])
# One executable; every test case runs in a fresh process. WHOLE also runs
# the executable once with all its cases in one process, in random order
# (test NAME.whole): nothing a case leaves may reach the next. RUN_SERIAL keeps
# CTest from running anything else at the same time: for the paced runs at
# full line rate, whose interrupt latency other test processes' real-time
# threads would compete with.
function(drvuart_add_gtest NAME)
  cmake_parse_arguments(T "RUN_SERIAL;WHOLE" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${NAME} ${T_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Helpers every test area shares (waiting with a deadline).
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  target_compile_definitions(${NAME} PRIVATE DRVUART_SLOW_BUILD=${DRVUART_SLOW_BUILD}
                                             DRVUART_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             DRVUART_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${NAME}
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${T_RUN_SERIAL})
  if(T_WHOLE)
    add_test(NAME ${NAME}.whole COMMAND ${NAME} --gtest_shuffle)
    set_tests_properties(${NAME}.whole PROPERTIES TIMEOUT 900 RUN_SERIAL ${T_RUN_SERIAL})
  endif()
endfunction()
