# The demo images' serial road: a sequence opens the board's own port in its import and
# echoes a pyserial program's line on the pseudo-terminal (the VT3626's, and the VT3615's
# under its boot firmware).
if(TARGET zadirera_3626 AND TARGET zadirera_3615 AND TARGET zprrun AND DEFINED ZPR_STDLIB_BCG)
  set(rs232_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/rs232_road.bcg)
  add_custom_command(OUTPUT ${rs232_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${rs232_bcg}
      ${CMAKE_SOURCE_DIR}/docs/examples/rs232_road.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_SOURCE_DIR}/docs/examples/rs232_road.py
    COMMENT "Building rs232_road.bcg" VERBATIM)
  add_custom_target(rs232_road_sequences DEPENDS ${rs232_bcg})
  zpr_host_test(it_rs232_road SOURCES rs232_road_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_compile_definitions(it_rs232_road PRIVATE ZPR_ZADIRERA_IMAGE="$<TARGET_FILE:zadirera_3626>"
    ZPR_ZADIRERA_TRZ="$<TARGET_FILE_DIR:zadirera_3626>/zadirera_3626.trz" ZPR_RS232_SEQUENCE="${rs232_bcg}"
    ZPR_ZADIRERA_3615_IMAGE="$<TARGET_FILE:zadirera_3615>"
    ZPR_ZADIRERA_3615_TRZ="$<TARGET_FILE_DIR:zadirera_3615>/zadirera_3615.trz"
    ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>"
    ZPR_STDLIB="${ZPR_STDLIB_BCG}" ZPRRUN_EXE="$<TARGET_FILE:zprrun>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib"
    ZPR_PYTHON="${ZPR_PYTHON_EXECUTABLE}" ZPR_RS232_PEER="${CMAKE_CURRENT_SOURCE_DIR}/rs232_road_peer.py"
    ZPR_SERIAL_SCRIPT="${CMAKE_SOURCE_DIR}/docs/examples/serial_script.py")
  add_dependencies(it_rs232_road zadirera_3626 zadirera_3615 zpr_board_launcher zprrun zpr_stdlib_bcg
    rs232_road_sequences Vtp32 Vtp32n)
endif()
