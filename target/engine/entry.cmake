# The engine as a model frame sees it: the entry points (vtzpr_init, the step size and
# model time, start and stop, the two passes of every step), the system module and the
# output modules, on top of the command server and the variable modules. An image links
# zpr_engine_entry.
zpr_board_library(zpr_engine_entry
  src/vtzprmodelinterface.c src/vtzprsysmodule.c src/vtzprsysmodule_types.c src/vtzprsysmodule_dict.c src/vtzprsysmodule_heap.c
  src/vtzprstdout.c src/vtzprstderr.c)
target_include_directories(zpr_engine_entry PUBLIC include)
target_link_libraries(zpr_engine_entry PUBLIC zpr_engine_server zpr_engine_stimulus zpr_engine_rs232 zpr_engine_canmm zpr_engine zpr_engine_variables
  zpr_engine_mp_board zpr_torlib_host)
# The engine's start builds the variable module (vtzpr_engine_modules_install).
target_link_libraries(zpr_engine PUBLIC zpr_engine_variables)

# ---- tests ----
# Board tests in the interpreter on the stepped clock, with the variable modules' stdlib
# (it carries this tree's zprlib) and the kernel base started as an image starts it.
function(zpr_entry_test name)
  zpr_board_test(${name} SOURCES ${ARGN} tests/entry_fixture.cpp ${ZPR_PYTHON_TESTS}/interp_fixture.cpp
    LIBS zpr_engine_entry zpr_ktest_support)
  target_include_directories(${name} PRIVATE tests ${ZPR_PYTHON_TESTS})
  target_compile_definitions(${name} PRIVATE ZPY_TEST_STDLIB="${ZPR_VARS_STDLIB}")
  add_dependencies(${name} engine_variables_stdlibs)
endfunction()

foreach(t entry_points sysmodule output)
  zpr_entry_test(engine_${t}_tests tests/${t}_test.cpp)
endforeach()
zpr_entry_test(engine_rs232lib_tests tests/rs232lib_test.cpp)
target_include_directories(engine_rs232lib_tests PRIVATE ${CMAKE_SOURCE_DIR}/target/torlib/kernel/tests/rtk)

# The float tolerance in a sequence built by the archive builder; the same source is in
# the test stdlib as float_tolerance_lib (variables.cmake), where it stays exact.
set(ZPR_FLOAT_TOLERANCE_BCG ${CMAKE_CURRENT_BINARY_DIR}/float_tolerance.bcg)
add_custom_command(OUTPUT ${ZPR_FLOAT_TOLERANCE_BCG}
  COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${ZPR_FLOAT_TOLERANCE_BCG}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/float_tolerance/FloatTolerance.py
  DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/float_tolerance/FloatTolerance.py
  COMMENT "Building float_tolerance.bcg")
add_custom_target(engine_float_tolerance_bcg DEPENDS ${ZPR_FLOAT_TOLERANCE_BCG})
add_dependencies(engine_sysmodule_tests engine_float_tolerance_bcg)
target_compile_definitions(engine_sysmodule_tests PRIVATE ZPR_FLOAT_TOLERANCE_BCG="${ZPR_FLOAT_TOLERANCE_BCG}")
