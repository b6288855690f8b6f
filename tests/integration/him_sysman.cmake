# The system-manager client against a stand-in board's system manager in a namespace.
zpr_host_test(it_him_sysman SOURCES him_sysman_test.cpp LIBS ApplCtlAP30 VtHIMBase30 VtHIMAp30 zpr_win32 TIMEOUT 300)
target_compile_definitions(it_him_sysman PRIVATE ZPR_NETBOARD="$<TARGET_FILE:zprnetboard>"
  ZPR_DEVACCSVC="$<TARGET_FILE:zprdevaccsvc>")
add_dependencies(it_him_sysman zprnetboard zprdevaccsvc)
# The board's file server: Debian's python3-pyftpdlib, as the file-transfer tests run it.
target_compile_definitions(it_him_sysman PRIVATE ZPR_PYTHON="${ZPR_PYTHON_EXECUTABLE}"
  ZPR_FTP_SERVER="${CMAKE_SOURCE_DIR}/host/VtOncRpc/net/tests/ftp_server.py")
