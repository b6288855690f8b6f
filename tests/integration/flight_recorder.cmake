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
