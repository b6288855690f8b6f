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
endif()
