# The two-processor application (pi_3626_sl master, pt1_3626_sl slave) on two boards
# joined by a fibre, stepped through the master from a host process.
if(TARGET pi_3626_sl AND TARGET pt1_3626_sl)
  # The master with a probe that raises its timer inside a run of the model's outputs.
  zpr_frame_image(mp_overrun_master MODEL zpr_model_pi CPU 0 APP pi_3626_sl SOURCES mp_overrun_probe.c)
  target_link_options(mp_overrun_master PRIVATE -Wl,--wrap=MdlOutputs)
  zpr_host_test(it_mp_frame SOURCES mp_frame_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_include_directories(it_mp_frame PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/tests ${CMAKE_SOURCE_DIR}/target/sim/abi)
  target_compile_definitions(it_mp_frame PRIVATE ZPR_PI_IMAGE="$<TARGET_FILE:pi_3626_sl>"
    ZPR_PT1_IMAGE="$<TARGET_FILE:pt1_3626_sl>" ZPR_OVERRUN_MASTER="$<TARGET_FILE:mp_overrun_master>"
    ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
  add_dependencies(it_mp_frame pi_3626_sl pt1_3626_sl mp_overrun_master zpr_board_launcher)
endif()
