# Stepped clock speed with the demo image and one running sequence: model seconds per wall
# second, against the time spent in the steps' interrupts (the work) in the same run.
if(TARGET zadirera_3626 AND TARGET zprrun AND DEFINED ZPR_STDLIB_BCG)
  set(bench_forever_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/bench_forever.bcg)
  add_custom_command(OUTPUT ${bench_forever_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${bench_forever_bcg}
      ${CMAKE_CURRENT_SOURCE_DIR}/sequences/bench_forever.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/bench_forever.py
    COMMENT "Building bench_forever.bcg" VERBATIM)
  add_custom_target(bench_stepped_run_sequences DEPENDS ${bench_forever_bcg})
  zpr_host_executable(zpr_bench_stepped_run bench_stepped_run.cpp)
  target_link_libraries(zpr_bench_stepped_run PRIVATE zpr_platform_board zprrun_core)
  target_include_directories(zpr_bench_stepped_run PRIVATE ${CMAKE_SOURCE_DIR}/tests/integration)
  target_compile_definitions(zpr_bench_stepped_run PRIVATE ZPR_ZADIRERA_IMAGE="$<TARGET_FILE:zadirera_3626>"
    ZPR_ZADIRERA_TRZ="$<TARGET_FILE_DIR:zadirera_3626>/zadirera_3626.trz" ZPR_BENCH_SEQUENCE="${bench_forever_bcg}"
    ZPR_STDLIB="${ZPR_STDLIB_BCG}" ZPRRUN_EXE="$<TARGET_FILE:zprrun>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib")
  add_dependencies(zpr_bench_stepped_run zadirera_3626 zadirera_3626_trz zprrun zpr_stdlib_bcg bench_stepped_run_sequences Vtp32 Vtp32n)
endif()

# The timer-task step with one running sequence on zadirera_3615 against zadirera_3626,
# both stepped in one run.
if(TARGET zadirera_3615 AND TARGET zpr_bench_stepped_run)
  zpr_host_executable(zpr_bench_vt3615_timer_task bench_vt3615_timer_task.cpp)
  target_link_libraries(zpr_bench_vt3615_timer_task PRIVATE zpr_platform_board)
  target_include_directories(zpr_bench_vt3615_timer_task PRIVATE ${CMAKE_SOURCE_DIR}/tests/integration)
  target_compile_definitions(zpr_bench_vt3615_timer_task PRIVATE ZPR_ZADIRERA_3626="$<TARGET_FILE:zadirera_3626>"
    ZPR_ZADIRERA_3626_TRZ="$<TARGET_FILE_DIR:zadirera_3626>/zadirera_3626.trz"
    ZPR_ZADIRERA_3615="$<TARGET_FILE:zadirera_3615>"
    ZPR_ZADIRERA_3615_TRZ="$<TARGET_FILE_DIR:zadirera_3615>/zadirera_3615.trz" ZPR_BENCH_SEQUENCE="${bench_forever_bcg}"
    ZPR_STDLIB="${ZPR_STDLIB_BCG}" ZPRRUN_EXE="$<TARGET_FILE:zprrun>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib"
    ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
  add_dependencies(zpr_bench_vt3615_timer_task zadirera_3626 zadirera_3626_trz zadirera_3615 zadirera_3615_trz zprrun
    zpr_stdlib_bcg bench_stepped_run_sequences zpr_board_launcher Vtp32 Vtp32n)
endif()

# Real-time period jitter of the step timer at 1 kHz against cyclictest (rt-tests) at the
# same period, policy and priority, side by side, once with each idle of the board.
zpr_board_executable(zpr_bench_rt_jitter SOURCES bench_rt_jitter.cpp)
target_include_directories(zpr_bench_rt_jitter PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/include)

# The timer task's release lateness over rounds of INIT, create, run and remove on fresh
# real-time boards, with the longest interrupt-locked sections, against the idle board.
if(TARGET zadirera_3626 AND TARGET zprrun AND DEFINED ZPR_STDLIB_BCG)
  set(bench_round_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/bench_round.bcg)
  add_custom_command(OUTPUT ${bench_round_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${bench_round_bcg}
      ${CMAKE_CURRENT_SOURCE_DIR}/sequences/bench_round.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/bench_round.py
    COMMENT "Building bench_round.bcg" VERBATIM)
  add_custom_target(bench_init_rounds_sequences DEPENDS ${bench_round_bcg})
  zpr_host_executable(zpr_bench_init_rounds bench_init_rounds.cpp)
  target_link_libraries(zpr_bench_init_rounds PRIVATE zpr_platform_board)
  target_include_directories(zpr_bench_init_rounds PRIVATE ${CMAKE_SOURCE_DIR}/tests/integration)
  target_compile_definitions(zpr_bench_init_rounds PRIVATE ZPR_ZADIRERA_IMAGE="$<TARGET_FILE:zadirera_3626>"
    ZPR_ZADIRERA_TRZ="$<TARGET_FILE_DIR:zadirera_3626>/zadirera_3626.trz" ZPR_BENCH_SEQUENCE="${bench_round_bcg}"
    ZPR_STDLIB="${ZPR_STDLIB_BCG}" ZPRRUN_EXE="$<TARGET_FILE:zprrun>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib")
  add_dependencies(zpr_bench_init_rounds zadirera_3626 zadirera_3626_trz zprrun zpr_stdlib_bcg
    bench_init_rounds_sequences Vtp32 Vtp32n)
endif()

# A stepped board consuming a one-sample stream fed by the streaming server's replay
# thread, against the same board without it, round by round in one run.
if(TARGET bench_stepped_run_sequences)
  set(bench_stream_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/datastream_replay.bcg)
  add_custom_command(OUTPUT ${bench_stream_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${bench_stream_bcg}
      ${CMAKE_SOURCE_DIR}/docs/examples/datastream_replay.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_SOURCE_DIR}/docs/examples/datastream_replay.py
    COMMENT "Building the bench copy of datastream_replay.bcg" VERBATIM)
  add_custom_target(bench_stepped_stream_sequences DEPENDS ${bench_stream_bcg})
  zpr_host_executable(zpr_bench_stepped_stream bench_stepped_stream.cpp)
  target_link_libraries(zpr_bench_stepped_stream PRIVATE zpr_platform_board zprrun_core zpr_datastreaming_core)
  target_include_directories(zpr_bench_stepped_stream PRIVATE ${CMAKE_SOURCE_DIR}/tests/integration)
  target_compile_definitions(zpr_bench_stepped_stream PRIVATE ZPR_ZADIRERA_IMAGE="$<TARGET_FILE:zadirera_3626>"
    ZPR_ZADIRERA_TRZ="$<TARGET_FILE_DIR:zadirera_3626>/zadirera_3626.trz" ZPR_STREAM_SEQUENCE="${bench_stream_bcg}"
    ZPR_BENCH_SEQUENCE="${bench_forever_bcg}"
    ZPR_STDLIB="${ZPR_STDLIB_BCG}" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib")
  add_dependencies(zpr_bench_stepped_stream zadirera_3626 zadirera_3626_trz zpr_stdlib_bcg
    bench_stepped_stream_sequences bench_stepped_run_sequences Vtp32 Vtp32n)
endif()
