# The test manager server's door to a network board, against stand-in boards in namespaces.
zpr_host_test(it_manager_qlnet SOURCES manager_qlnet_test.cpp LIBS zpr_manager_core ApplCtlAP30 VtHIMAp30 TIMEOUT 300)
target_compile_definitions(it_manager_qlnet PRIVATE ZPR_NETBOARD="$<TARGET_FILE:zprnetboard>"
  ZPR_DEVACCSVC="$<TARGET_FILE:zprdevaccsvc>" ZPR_PLATFORMMANAGER="$<TARGET_FILE:platformmanager>")
add_dependencies(it_manager_qlnet zprnetboard zprdevaccsvc platformmanager)

# The server's road to a simulated board's network side: zadirera_3626 behind zprnetboard
# --engine-board, its output and exception through the server against the bus road's.
if(TARGET zadirera_3626 AND DEFINED ZPR_STDLIB_BCG)
  zpr_host_test(it_manager_qlnet_road SOURCES manager_qlnet_road_test.cpp
    LIBS zpr_manager_core zprrun_core zpr_platform_board VtZephrunAP ApplCtlAP30 VtHIMBase30 VtHIMAp30 VtOncRpc30
         zpr_win32 TIMEOUT 600)
  target_include_directories(it_manager_qlnet_road PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(it_manager_qlnet_road PRIVATE ZPR_ZADIRERA_IMAGE="$<TARGET_FILE:zadirera_3626>"
    ZPR_ZADIRERA_TRZ="$<TARGET_FILE_DIR:zadirera_3626>/zadirera_3626.trz" ZPR_QLNET_BCG="${qr_bcg}"
    ZPR_STDLIB="${ZPR_STDLIB_BCG}" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib"
    ZPR_NETBOARD="$<TARGET_FILE:zprnetboard>" ZPR_DEVACCSVC="$<TARGET_FILE:zprdevaccsvc>"
    ZPR_PLATFORMMANAGER="$<TARGET_FILE:platformmanager>"
    ZPR_PYTHON="${ZPR_PYTHON_EXECUTABLE}" ZPR_FTP_SERVER="${CMAKE_SOURCE_DIR}/host/VtOncRpc/net/tests/ftp_server.py")
  add_dependencies(it_manager_qlnet_road zadirera_3626 zadirera_3626_trz zpr_stdlib_bcg qlnet_road_sequences
    zprnetboard zprdevaccsvc platformmanager Vtp32 Vtp32n)
endif()
