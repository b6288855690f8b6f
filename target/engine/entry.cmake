# The engine as a model frame sees it: the entry points (vtzpr_init, the step size and
# model time, start and stop, the two passes of every step), the system module and the
# output modules, on top of the command server and the variable modules. An image links
# zpr_engine_entry.
zpr_board_library(zpr_engine_entry
  src/vtzprmodelinterface.c src/vtzprsysmodule.c src/vtzprsysmodule_types.c src/vtzprsysmodule_dict.c src/vtzprsysmodule_heap.c
  src/vtzprstdout.c src/vtzprstderr.c)
target_include_directories(zpr_engine_entry PUBLIC include)
target_link_libraries(zpr_engine_entry PUBLIC zpr_engine_server zpr_engine zpr_engine_variables zpr_torlib_host)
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
