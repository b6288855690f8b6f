# The host's flight-recorder access on flash that the VT3615 recorder image wrote.
if(TARGET vt3615_flrec_image AND TARGET CmnVTProcessorBoardAccessHelper40U)
  zpr_host_test(it_flight_recorder_upload SOURCES flight_recorder_upload_test.cpp
    LIBS CmnVTProcessorBoardAccessHelper40U ${CMAKE_DL_LIBS})
  target_include_directories(it_flight_recorder_upload PRIVATE ${CMAKE_SOURCE_DIR}/host/ProcessorBoardAccessHelper/tests)
  target_compile_definitions(it_flight_recorder_upload PRIVATE
    ZPR_VT3615_FLREC_IMAGE="$<TARGET_FILE:vt3615_flrec_image>"
    PBAH_RECORDING_LIBRARY="$<TARGET_FILE:pbah_recording_library>")
  add_dependencies(it_flight_recorder_upload vt3615_flrec_image pbah_recording_library)
endif()

# The same on a board under the launcher, through the board-access library: uploads, erases
# and the non-volatile data's next boot.
if(TARGET vt3615_flrec_image AND TARGET vt3615_nvdata_image AND TARGET CmnVTProcessorBoardAccessHelper40U)
  zpr_host_test(it_flight_recorder_board SOURCES flight_recorder_board_test.cpp TIMEOUT 300
    LIBS CmnVTProcessorBoardAccessHelper40U zpr_platform_board ${CMAKE_DL_LIBS})
  target_include_directories(it_flight_recorder_board PRIVATE ${CMAKE_SOURCE_DIR}/host/ProcessorBoardAccessHelper/tests)
  target_compile_definitions(it_flight_recorder_board PRIVATE ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>"
    ZPR_VT3615_FLREC_IMAGE="$<TARGET_FILE:vt3615_flrec_image>"
    ZPR_VT3615_NVDATA_IMAGE="$<TARGET_FILE:vt3615_nvdata_image>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib"
    PBAH_RECORDING_LIBRARY="$<TARGET_FILE:pbah_recording_library>")
  add_dependencies(it_flight_recorder_board zpr_board_launcher vt3615_flrec_image vt3615_nvdata_image Vtp32
    pbah_recording_library)
endif()

# The unit's recording, written through its board initialisation and read by the host.
if(TARGET vtflrec3741_image AND TARGET CmnVTProcessorBoardAccessHelper40U)
  zpr_host_test(it_flight_recorder_3741 SOURCES flight_recorder3741_test.cpp TIMEOUT 300
    LIBS CmnVTProcessorBoardAccessHelper40U zpr_platform_board ${CMAKE_DL_LIBS})
  target_include_directories(it_flight_recorder_3741 PRIVATE ${CMAKE_SOURCE_DIR}/host/ProcessorBoardAccessHelper/tests)
  target_compile_definitions(it_flight_recorder_3741 PRIVATE
    ZPR_VT3741_FLREC_IMAGE="$<TARGET_FILE:vtflrec3741_image>"
    PBAH_RECORDING_LIBRARY="$<TARGET_FILE:pbah_recording_library>")
  add_dependencies(it_flight_recorder_3741 vtflrec3741_image pbah_recording_library)
endif()
