# The engine over the network on a simulated board: zadirera_3626 on the stepped clock,
# zprnetboard as its network side in a namespace with a portmapper and a file server, the
# host program and zprdevaccsvc in the host namespace; the same road over QLNET and over BUS.
if(TARGET zadirera_3626 AND DEFINED ZPR_STDLIB_BCG)
  set(qr_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/qlnet_road.bcg)
  add_custom_command(OUTPUT ${qr_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${qr_bcg}
      ${CMAKE_CURRENT_SOURCE_DIR}/sequences/qlnet_road.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/qlnet_road.py
    COMMENT "Building qlnet_road.bcg" VERBATIM)
  set(qh_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/qlnet_hostcall.bcg)
  add_custom_command(OUTPUT ${qh_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${qh_bcg}
      ${CMAKE_CURRENT_SOURCE_DIR}/sequences/qlnet_hostcall.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/qlnet_hostcall.py
    COMMENT "Building qlnet_hostcall.bcg" VERBATIM)
  set(qo_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/overrun_step.bcg)
  add_custom_command(OUTPUT ${qo_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${qo_bcg}
      ${CMAKE_CURRENT_SOURCE_DIR}/sequences/overrun_step.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/overrun_step.py
    COMMENT "Building overrun_step.bcg" VERBATIM)
  add_custom_target(qlnet_road_sequences DEPENDS ${qr_bcg} ${qh_bcg} ${qo_bcg})
  zpr_host_test(it_zpr_qlnet_road SOURCES zpr_qlnet_road_test.cpp
    LIBS zprrun_core zpr_platform_board VtZephrunAP ApplCtlAP30 VtHIMBase30 VtHIMAp30 VtOncRpc30 zpr_win32 TIMEOUT 600)
  target_include_directories(it_zpr_qlnet_road PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(it_zpr_qlnet_road PRIVATE ZPR_ZADIRERA_IMAGE="$<TARGET_FILE:zadirera_3626>"
    ZPR_ZADIRERA_TRZ="$<TARGET_FILE_DIR:zadirera_3626>/zadirera_3626.trz" ZPR_QLNET_BCG="${qr_bcg}"
    ZPR_QLNET_HOSTCALL_BCG="${qh_bcg}" ZPR_DATASTREAM_BCG="${ds_bcg}" ZPR_SHORT_BCG="${zsim_bcg}"
    ZPR_OVERRUN_STEP_BCG="${qo_bcg}" ZPR_STDLIB="${ZPR_STDLIB_BCG}" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib"
    ZPR_NETBOARD="$<TARGET_FILE:zprnetboard>" ZPRRUN_EXE="$<TARGET_FILE:zprrun>" ZPR_DEVACCSVC="$<TARGET_FILE:zprdevaccsvc>"
    ZPR_PYTHON="${ZPR_PYTHON_EXECUTABLE}" ZPR_FTP_SERVER="${CMAKE_SOURCE_DIR}/host/VtOncRpc/net/tests/ftp_server.py")
  add_dependencies(it_zpr_qlnet_road zadirera_3626 zadirera_3626_trz zpr_stdlib_bcg qlnet_road_sequences
    datastream_board_sequences zprrun_sim_state_sequences zprnetboard zprdevaccsvc zprrun Vtp32 Vtp32n)
  # Among the longest, mostly waiting: started first, also in a build tree without timings of
  # earlier runs.
  set_tests_properties(it_zpr_qlnet_road PROPERTIES COST 50)
endif()
