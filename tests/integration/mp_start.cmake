# The multiprocessor start across boards and cores: three processor processes, the host
# reading their registry entries and writing the optional-member section with zprmpopt.
zpr_board_executable(mp_board SOURCES mp_board.c LIBS zpr_ktest_support zpr_torlib_bus)
zpr_host_test(it_mp_start SOURCES mp_start_test.cpp LIBS zpr_platform_board TIMEOUT 300)
target_include_directories(it_mp_start PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/tests ${CMAKE_SOURCE_DIR}/target/sim/abi)
target_compile_definitions(it_mp_start PRIVATE ZPR_MP_BOARD="$<TARGET_FILE:mp_board>"
  ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>" ZPRMPOPT_EXE="$<TARGET_FILE:zprmpopt>")
add_dependencies(it_mp_start mp_board zpr_board_launcher zprmpopt)
