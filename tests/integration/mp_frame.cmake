# The two-processor application (pi_3626_sl master, pt1_3626_sl slave) on two boards
# joined by a fibre, stepped through the master from a host process.
if(TARGET pi_3626_sl AND TARGET pt1_3626_sl)
  zpr_host_test(it_mp_frame SOURCES mp_frame_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_include_directories(it_mp_frame PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/tests ${CMAKE_SOURCE_DIR}/target/sim/abi)
  target_compile_definitions(it_mp_frame PRIVATE ZPR_PI_IMAGE="$<TARGET_FILE:pi_3626_sl>"
    ZPR_PT1_IMAGE="$<TARGET_FILE:pt1_3626_sl>" ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
  add_dependencies(it_mp_frame pi_3626_sl pt1_3626_sl zpr_board_launcher)
endif()
