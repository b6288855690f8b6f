# The engine's host communication: registry entries and pipes, file transfer over the
# global control pipe and the command server with its requests, on top of the engine,
# its variable modules and the board's host services.
zpr_board_library(zpr_engine_server
  src/vtzprmpipe.c src/vtzprfiletransfer.c src/vtzprvcm.c src/vtzprrpcserver.c src/vtzprrpcrequests.c
  src/vtzprhostcall.c src/vtzprdatastream.c src/vtzprdatastream_replay.c
  src/vtzprrpcserver_standins.c)
target_include_directories(zpr_engine_server PUBLIC include)
target_link_libraries(zpr_engine_server PUBLIC zpr_engine zpr_engine_variables zpr_torlib_host)

# ---- tests ----
# Transfers and registry entries without an interpreter.
zpr_board_test(engine_server_base_tests SOURCES tests/server_transfer_test.cpp tests/server_registry_test.cpp
  LIBS zpr_engine_server zpr_ktest_support)
target_include_directories(engine_server_base_tests PRIVATE tests)

# The server through its pipes, with the interpreter started by INIT from the variable
# tests' standard library (with zprlib) and the golden TRZ image.
zpr_board_test(engine_server_tests SOURCES tests/server_test.cpp ${ZPR_PYTHON_TESTS}/interp_fixture.cpp
  LIBS zpr_engine_server zpr_ktest_support TIMEOUT 300)
target_include_directories(engine_server_tests PRIVATE tests ${ZPR_PYTHON_TESTS})
target_compile_definitions(engine_server_tests PRIVATE ZPY_TEST_STDLIB="${ZPR_VARS_STDLIB}"
  ZPR_TRZ_GOLDEN="${ZPR_TRZ_GOLDEN_DIR}/model.trz")
add_dependencies(engine_server_tests engine_variables_stdlibs)
