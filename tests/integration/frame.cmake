# The single-processor application frame in a board process, driven from a host
# process: zadirera_3626 with its frame calls recorded (frame_probe_board.c).
if(COMMAND zpr_frame_image AND TARGET zpr_model_zadirera)
  zpr_frame_image(frame_probe_board MODEL zpr_model_zadirera SOURCES frame_probe_board.c)
  target_include_directories(frame_probe_board PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_options(frame_probe_board PRIVATE
    -Wl,--wrap=vtzpr_script_service_pre_computation -Wl,--wrap=vtzpr_script_service_post_computation
    -Wl,--wrap=vtzpr_script_service_start -Wl,--wrap=vtzpr_script_service_stop
    -Wl,--wrap=MdlOutputs -Wl,--wrap=MdlUpdate -Wl,--wrap=MdlTerminate -Wl,--wrap=mbi_init
    -Wl,--wrap=VtDaq_Background)
  zpr_host_test(it_frame_board SOURCES frame_board_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_include_directories(it_frame_board PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/target/torlib/kernel/tests)
  target_compile_definitions(it_frame_board PRIVATE ZPR_FRAME_PROBE_BOARD="$<TARGET_FILE:frame_probe_board>")
  add_dependencies(it_frame_board frame_probe_board)

  # The simulation state as host tools read and write it, against the same image.
  zpr_host_test(it_sim_state SOURCES sim_state_test.cpp LIBS zpr_platform_board TIMEOUT 120)
  target_include_directories(it_sim_state PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/target/torlib/kernel/tests)
  target_compile_definitions(it_sim_state PRIVATE ZPR_FRAME_PROBE_BOARD="$<TARGET_FILE:frame_probe_board>"
    ZPRBOARD_EXE="$<TARGET_FILE:zprboard>")
  add_dependencies(it_sim_state frame_probe_board zprboard)

  # Runs of the stepped clock and merged step-timer expiries, against the same image.
  zpr_host_test(it_sim_run SOURCES sim_run_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_include_directories(it_sim_run PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/target/torlib/kernel/tests)
  target_compile_definitions(it_sim_run PRIVATE ZPR_FRAME_PROBE_BOARD="$<TARGET_FILE:frame_probe_board>"
    ZPRBOARD_EXE="$<TARGET_FILE:zprboard>")
  add_dependencies(it_sim_run frame_probe_board zprboard)
endif()

# The main road with the demo image: zprrun initialises the engine of zadirera_3626 with
# the image's TRZ and the standard library and runs a sequence that drives the model.
if(TARGET zadirera_3626 AND TARGET zprrun AND DEFINED ZPR_STDLIB_BCG)
  set(zroad_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/zadirera_loop.bcg)
  add_custom_command(OUTPUT ${zroad_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${zroad_bcg}
      ${CMAKE_CURRENT_SOURCE_DIR}/sequences/zadirera_loop.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/zadirera_loop.py
    COMMENT "Building zadirera_loop.bcg" VERBATIM)
  add_custom_target(zadirera_road_sequences DEPENDS ${zroad_bcg})
  zpr_host_test(it_zadirera_road SOURCES zadirera_road_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_compile_definitions(it_zadirera_road PRIVATE ZPR_ZADIRERA_IMAGE="$<TARGET_FILE:zadirera_3626>"
    ZPR_ZADIRERA_TRZ="$<TARGET_FILE_DIR:zadirera_3626>/zadirera_3626.trz" ZPR_ZADIRERA_SEQUENCE="${zroad_bcg}"
    ZPR_STDLIB="${ZPR_STDLIB_BCG}" ZPRRUN_EXE="$<TARGET_FILE:zprrun>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib")
  add_dependencies(it_zadirera_road zadirera_3626 zprrun zpr_stdlib_bcg zadirera_road_sequences Vtp32 Vtp32n)

  # zprrun when the model does not run: it tells the simulation state and restarts it.
  set(zsim_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/sim_state_short.bcg)
  add_custom_command(OUTPUT ${zsim_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${zsim_bcg}
      ${CMAKE_CURRENT_SOURCE_DIR}/sequences/sim_state_short.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/sim_state_short.py
    COMMENT "Building sim_state_short.bcg" VERBATIM)
  set(zsim_long_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/sim_state_long.bcg)
  add_custom_command(OUTPUT ${zsim_long_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${zsim_long_bcg}
      ${CMAKE_CURRENT_SOURCE_DIR}/sequences/sim_state_long.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/sim_state_long.py
    COMMENT "Building sim_state_long.bcg" VERBATIM)
  add_custom_target(zprrun_sim_state_sequences DEPENDS ${zsim_bcg} ${zsim_long_bcg})
  zpr_host_test(it_zprrun_sim_state SOURCES zprrun_sim_state_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_compile_definitions(it_zprrun_sim_state PRIVATE ZPR_ZADIRERA_IMAGE="$<TARGET_FILE:zadirera_3626>"
    ZPR_ZADIRERA_TRZ="$<TARGET_FILE_DIR:zadirera_3626>/zadirera_3626.trz" ZPR_SHORT_BCG="${zsim_bcg}"
    ZPR_LONG_BCG="${zsim_long_bcg}" ZPR_STDLIB="${ZPR_STDLIB_BCG}" ZPRRUN_EXE="$<TARGET_FILE:zprrun>" ZPRBOARD_EXE="$<TARGET_FILE:zprboard>"
    ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib")
  add_dependencies(it_zprrun_sim_state zadirera_3626 zprrun zprboard zpr_stdlib_bcg zprrun_sim_state_sequences Vtp32 Vtp32n)
endif()

# Host programs killed or interrupted at each step of their road, with zadirera_3626 on the
# stepped clock: the next run on the same board goes through.
if(TARGET zadirera_3626 AND TARGET zprrun AND DEFINED ZPR_STDLIB_BCG)
  set(crash_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/crash_road.bcg)
  add_custom_command(OUTPUT ${crash_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${crash_bcg}
      ${CMAKE_CURRENT_SOURCE_DIR}/sequences/crash_road.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/crash_road.py
    COMMENT "Building crash_road.bcg" VERBATIM)
  add_custom_target(host_crash_sequences DEPENDS ${crash_bcg})
  zpr_host_test(it_host_crash SOURCES host_crash_test.cpp LIBS zpr_platform_board TIMEOUT 1200)
  target_compile_definitions(it_host_crash PRIVATE ZPR_ZADIRERA_IMAGE="$<TARGET_FILE:zadirera_3626>"
    ZPR_ZADIRERA_TRZ="$<TARGET_FILE_DIR:zadirera_3626>/zadirera_3626.trz" ZPR_CRASH_SEQUENCE="${crash_bcg}"
    ZPR_STDLIB="${ZPR_STDLIB_BCG}" ZPRRUN_EXE="$<TARGET_FILE:zprrun>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib")
  add_dependencies(it_host_crash zadirera_3626 zprrun zpr_stdlib_bcg host_crash_sequences Vtp32 Vtp32n)
endif()
