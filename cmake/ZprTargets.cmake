# Helpers for the two worlds of this tree. Board code is linked non-PIE with its writable
# segments inside board memory; host code is ordinary Linux code. The two never share a binary.

# Adds every child directory of DIR (depth 1 and 2) that has a CMakeLists.txt, unless a parent
# directory already does so itself.
function(zpr_add_subdirectories dir)
  get_property(done GLOBAL PROPERTY ZPR_ADDED_TREES)
  if(dir IN_LIST done)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY ZPR_ADDED_TREES ${dir})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    set(path ${CMAKE_SOURCE_DIR}/${dir}/${child})
    if(IS_DIRECTORY ${path})
      if(EXISTS ${path}/CMakeLists.txt)
        add_subdirectory(${path} ${CMAKE_BINARY_DIR}/${dir}/${child})
      else()
        zpr_add_subdirectories(${dir}/${child})
      endif()
    endif()
  endforeach()
endfunction()

set(ZPR_BOARD_LINKER_SCRIPT_DIR ${CMAKE_SOURCE_DIR}/target/sim/ld)

function(_zpr_sanitize target list)
  if(list)
    target_compile_options(${target} PRIVATE -fsanitize=${list} -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${list})
    get_target_property(type ${target} TYPE)
    if(list MATCHES "thread" AND type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/sanitizers/tsan_clocklock.c)
    endif()
  endif()
endfunction()

# Board static library: non-PIC so it links into the fixed-address board executables.
# Frames larger than a page probe each page on their way down (-fstack-clash-protection),
# so that a guard page below a stack is always met.
function(zpr_board_library name)
  add_library(${name} STATIC ${ARGN})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE -fno-pie -fstack-clash-protection)
  target_compile_definitions(${name} PUBLIC ZPR_BOARD_SIDE=1)
  _zpr_sanitize(${name} "${ZPR_BOARD_SANITIZERS}")
endfunction()

# Board executable for board type BOARD (default VT3626): text above board memory, data and
# bss inside it, malloc replaced by the board heap, main wrapped so the simulator boots first
# and _exit/_Exit so that it removes what the board leaves on those ends too.
function(zpr_board_executable name)
  cmake_parse_arguments(ZB "" "BOARD" "SOURCES;LIBS" ${ARGN})
  if(NOT ZB_BOARD)
    set(ZB_BOARD VT3626)
  endif()
  add_executable(${name} ${ZB_SOURCES} ${ZB_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE -fno-pie -fstack-clash-protection)
  target_compile_definitions(${name} PRIVATE ZPR_BOARD_SIDE=1)
  string(TOLOWER ${ZB_BOARD} board_lc)
  include(${ZPR_BOARD_LINKER_SCRIPT_DIR}/${board_lc}.cmake)
  target_link_options(${name} PRIVATE -no-pie -Wl,-z,now -Wl,-z,norelro
    -Wl,-Ttext-segment=${ZPR_${ZB_BOARD}_TEXT} -Wl,-Tdata=${ZPR_${ZB_BOARD}_DATA}
    -Wl,--wrap=main -Wl,--wrap=_exit -Wl,--wrap=_Exit)
  # The simulator is linked whole: its malloc family and preinit hook must win over libc.
  # First, so that its reference to the image's main pulls main out of any archive after it.
  target_link_libraries(${name} PRIVATE -Wl,--whole-archive zpr_sim_${board_lc} -Wl,--no-whole-archive
    ${ZB_LIBS} Threads::Threads rt m)
  _zpr_sanitize(${name} "${ZPR_BOARD_SANITIZERS}")
endfunction()

# Board-side unit test: a board executable with GoogleTest, run by ctest.
function(zpr_board_test name)
  cmake_parse_arguments(ZT "" "BOARD;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ZT_BOARD)
    set(ZT_BOARD VT3626)
  endif()
  zpr_board_executable(${name} BOARD ${ZT_BOARD} SOURCES ${ZT_SOURCES} ${ZT_UNPARSED_ARGUMENTS}
    LIBS ${ZT_LIBS} GTest::gtest GTest::gtest_main)
  if(NOT ZT_TIMEOUT)
    set(ZT_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ZT_TIMEOUT} LABELS "board;${ZT_LABELS}"
    ENVIRONMENT "ZPR_RUNTIME_DIR=${CMAKE_BINARY_DIR}/run")
endfunction()

function(zpr_host_library name kind)
  add_library(${name} ${kind} ${ARGN})
  target_compile_definitions(${name} PUBLIC ZPR_HOST_SIDE=1)
  if(NOT kind STREQUAL "INTERFACE")
    _zpr_sanitize(${name} "${ZPR_HOST_SANITIZERS}")
  endif()
endfunction()

function(zpr_host_executable name)
  add_executable(${name} ${ARGN})
  target_compile_definitions(${name} PRIVATE ZPR_HOST_SIDE=1)
  _zpr_sanitize(${name} "${ZPR_HOST_SANITIZERS}")
endfunction()

# Host-side unit test with GoogleTest. NO_SANITIZE for code that must load into /usr/bin/python3.11.
function(zpr_host_test name)
  cmake_parse_arguments(ZT "NO_SANITIZE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ZT_SOURCES} ${ZT_UNPARSED_ARGUMENTS})
  target_compile_definitions(${name} PRIVATE ZPR_HOST_SIDE=1)
  target_link_libraries(${name} PRIVATE ${ZT_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT ZT_NO_SANITIZE)
    _zpr_sanitize(${name} "${ZPR_HOST_SANITIZERS}")
  endif()
  if(NOT ZT_TIMEOUT)
    set(ZT_TIMEOUT 120)
  endif()
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${CMAKE_SOURCE_DIR}/tests/integration")
    list(APPEND ZT_LABELS integration)
  endif()
  if("tsan" IN_LIST ZT_LABELS)
    set_property(GLOBAL APPEND PROPERTY ZPR_TSAN_TESTS ${name})
  endif()
  # The engine-call mutex has one name for every host program of the machine: each test of
  # each build tree gets one of its own, so that parallel tests and other trees' runs never
  # hold its calls up (the programs it starts inherit it).
  string(MD5 tree "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${tree}" 0 8 tree)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ZT_TIMEOUT} LABELS "host;${ZT_LABELS}"
    ENVIRONMENT "ZPR_RUNTIME_DIR=${CMAKE_BINARY_DIR}/run;ZPR_RPC_MUTEX=VTZephrunManagerServerRPC.${name}.${tree}")
endfunction()

# The ThreadSanitizer build (preset tsan) builds and runs only the tests labelled tsan:
# zpr_host_test(... LABELS tsan), or zpr_join_tsan(test...) for tests made otherwise. A
# test's target is its name; what it depends on (peers, modules) comes with it.
function(zpr_join_tsan)
  foreach(t IN LISTS ARGN)
    set_property(TEST ${t} APPEND PROPERTY LABELS tsan)
    set_property(GLOBAL APPEND PROPERTY ZPR_TSAN_TESTS ${t})
  endforeach()
endfunction()

# Called once, after every directory is added.
function(zpr_add_tsan_target)
  get_property(tests GLOBAL PROPERTY ZPR_TSAN_TESTS)
  add_custom_target(zpr_tsan_tests)
  if(tests)
    add_dependencies(zpr_tsan_tests ${tests})
  endif()
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/ZprBoardVariant.cmake)
