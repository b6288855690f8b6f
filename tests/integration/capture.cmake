# Capture programs of the host through the master-command queue, against zadirera_3626 on
# the stepped clock: buffers, triggers and a long stream checked sample by sample.
if(TARGET zadirera_3626)
  zpr_host_test(it_capture_cross SOURCES capture_cross_test.cpp LIBS VtZephrunAP zpr_platform_board TIMEOUT 300)
  target_include_directories(it_capture_cross PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/host/VTZephrunAP/src)
  target_compile_definitions(it_capture_cross PRIVATE ZPR_ZADIRERA_IMAGE="$<TARGET_FILE:zadirera_3626>"
    ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib")
  add_dependencies(it_capture_cross zadirera_3626 Vtp32 Vtp32n)
endif()
