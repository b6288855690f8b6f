# The data streaming server replaying a stream over the network: zadirera_3626 on the stepped
# clock, zprnetboard as its network side in a namespace of its own; the streaming object (in
# the test, and in ZephrunDataStreaming on a private bus) and zprdevaccsvc in the host
# namespace; the archive and its MAT file are made at run time.
if(TARGET zadirera_3626 AND DEFINED ZPR_STDLIB_BCG)
  zpr_host_test(it_datastream_qlnet SOURCES datastream_qlnet_test.cpp
    LIBS zpr_datastreaming_core zpr_platform_board VtZephrunAP VtHIMAp30 VtOncRpc30 zpr_win32 TIMEOUT 600)
  target_include_directories(it_datastream_qlnet PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/host/platform/com/tests/support)
  target_compile_definitions(it_datastream_qlnet PRIVATE ZPR_ZADIRERA_IMAGE="$<TARGET_FILE:zadirera_3626>"
    ZPR_ZADIRERA_TRZ="$<TARGET_FILE_DIR:zadirera_3626>/zadirera_3626.trz" ZPR_STDLIB="${ZPR_STDLIB_BCG}"
    ZPR_QLNET_DATASTREAM_SEQUENCE="${CMAKE_CURRENT_SOURCE_DIR}/sequences/qlnet_datastream.py"
    ZPR_ARCHIVE_BUILDER="${CMAKE_SOURCE_DIR}/host/tools/archive_builder/zpr_archive_builder.py" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib"
    ZPR_MATLAB_ROOT="${CMAKE_BINARY_DIR}/matlab" ZPR_NETBOARD="$<TARGET_FILE:zprnetboard>"
    ZPR_DEVACCSVC="$<TARGET_FILE:zprdevaccsvc>" ZPR_DATASTREAMING="$<TARGET_FILE:ZephrunDataStreaming>" ZPR_PYTHON="${ZPR_PYTHON_EXECUTABLE}"
    ZPR_FTP_SERVER="${CMAKE_SOURCE_DIR}/host/VtOncRpc/net/tests/ftp_server.py")
  add_dependencies(it_datastream_qlnet zadirera_3626 zadirera_3626_trz zpr_stdlib_bcg zprnetboard zprdevaccsvc ZephrunDataStreaming mat mx
    Vtp32 Vtp32n)
  # Among the longest, mostly waiting: started first, also in a build tree without timings of
  # earlier runs.
  set_tests_properties(it_datastream_qlnet PROPERTIES COST 150)
endif()
