# Engine calls over QLNET against BUS on one simulated board with zprnetboard as its network
# side, interleaved in one run (needs root: it makes network namespaces).
if(TARGET zadirera_3626 AND TARGET zprnetboard AND DEFINED bench_forever_bcg)
  zpr_host_executable(zpr_bench_qlnet_bus bench_qlnet_bus.cpp)
  target_link_libraries(zpr_bench_qlnet_bus PRIVATE zprrun_core zpr_platform_board VtZephrunAP VtOncRpc30 zpr_win32)
  target_include_directories(zpr_bench_qlnet_bus PRIVATE ${CMAKE_SOURCE_DIR}/tests/integration)
  target_compile_definitions(zpr_bench_qlnet_bus PRIVATE ZPR_ZADIRERA_IMAGE="$<TARGET_FILE:zadirera_3626>"
    ZPR_ZADIRERA_TRZ="$<TARGET_FILE_DIR:zadirera_3626>/zadirera_3626.trz" ZPR_BENCH_SEQUENCE="${bench_forever_bcg}"
    ZPR_STDLIB="${ZPR_STDLIB_BCG}" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib"
    ZPR_NETBOARD="$<TARGET_FILE:zprnetboard>" ZPR_DEVACCSVC="$<TARGET_FILE:zprdevaccsvc>"
    ZPR_PYTHON="${ZPR_PYTHON_EXECUTABLE}" ZPR_FTP_SERVER="${CMAKE_SOURCE_DIR}/host/VtOncRpc/net/tests/ftp_server.py")
  add_dependencies(zpr_bench_qlnet_bus zadirera_3626 zadirera_3626_trz zpr_stdlib_bcg bench_stepped_run_sequences zprnetboard
    zprdevaccsvc Vtp32 Vtp32n)
endif()
