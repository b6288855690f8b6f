# Host calls and data streams of zadirera_3626's engine on the stepped clock, served by a
# host process on VtZPRRPCClient.
if(TARGET zadirera_3626 AND DEFINED ZPR_STDLIB_BCG)
  set(hc_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/hostcall_cases.bcg)
  add_custom_command(OUTPUT ${hc_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${hc_bcg}
      ${CMAKE_CURRENT_SOURCE_DIR}/sequences/hostcall_cases.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/hostcall_cases.py
    COMMENT "Building hostcall_cases.bcg" VERBATIM)
  add_custom_target(hostcall_board_sequences DEPENDS ${hc_bcg})
  zpr_host_test(it_hostcall_board SOURCES hostcall_board_test.cpp LIBS zprrun_core zpr_platform_board TIMEOUT 240)
  target_include_directories(it_hostcall_board PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(it_hostcall_board PRIVATE ZPR_ZADIRERA_IMAGE="$<TARGET_FILE:zadirera_3626>"
    ZPR_ZADIRERA_TRZ="$<TARGET_FILE_DIR:zadirera_3626>/zadirera_3626.trz" ZPR_HOSTCALL_BCG="${hc_bcg}"
    ZPR_STDLIB="${ZPR_STDLIB_BCG}" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib")
  add_dependencies(it_hostcall_board zadirera_3626 zadirera_3626_trz zpr_stdlib_bcg hostcall_board_sequences Vtp32 Vtp32n)
endif()

if(TARGET zadirera_3626 AND DEFINED ZPR_STDLIB_BCG)
  set(ds_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/datastream_replay.bcg)
  add_custom_command(OUTPUT ${ds_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${ds_bcg}
      ${CMAKE_SOURCE_DIR}/docs/examples/datastream_replay.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_SOURCE_DIR}/docs/examples/datastream_replay.py
    COMMENT "Building datastream_replay.bcg" VERBATIM)
  set(dsc_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/datastream_checks.bcg)
  add_custom_command(OUTPUT ${dsc_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${dsc_bcg}
      ${CMAKE_CURRENT_SOURCE_DIR}/sequences/datastream_checks.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/datastream_checks.py
    COMMENT "Building datastream_checks.bcg" VERBATIM)
  set(dsv_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/datastream_signalvalue.bcg)
  add_custom_command(OUTPUT ${dsv_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${dsv_bcg}
      ${CMAKE_CURRENT_SOURCE_DIR}/sequences/datastream_signalvalue.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/datastream_signalvalue.py
    COMMENT "Building datastream_signalvalue.bcg" VERBATIM)
  add_custom_target(datastream_board_sequences DEPENDS ${ds_bcg} ${dsc_bcg} ${dsv_bcg})
  zpr_host_test(it_datastream_board SOURCES datastream_board_test.cpp LIBS zprrun_core zpr_platform_board TIMEOUT 300)
  target_include_directories(it_datastream_board PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(it_datastream_board PRIVATE ZPR_ZADIRERA_IMAGE="$<TARGET_FILE:zadirera_3626>"
    ZPR_ZADIRERA_TRZ="$<TARGET_FILE_DIR:zadirera_3626>/zadirera_3626.trz" ZPR_DATASTREAM_BCG="${ds_bcg}"
    ZPR_DATASTREAM_CHECKS_BCG="${dsc_bcg}" ZPR_SIGNALVALUE_BCG="${dsv_bcg}"
    ZPR_STDLIB="${ZPR_STDLIB_BCG}" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib")
  add_dependencies(it_datastream_board zadirera_3626 zadirera_3626_trz zpr_stdlib_bcg datastream_board_sequences
    Vtp32 Vtp32n)
endif()
