# Tests of the host networking part. They link the part's objects directly, so that they
# can reach its internals; the shared library's exports are checked on their own.
set(VTNET_TEST_DIR ${VTNET_DIR}/tests)

function(vtnet_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  zpr_host_test(${name} SOURCES ${T_UNPARSED_ARGUMENTS} LIBS VtOncRpcNet LABELS vtnet tsan TIMEOUT ${T_TIMEOUT})
  target_include_directories(${name} PRIVATE ${VTNET_DIR}/src ${VTNET_TEST_DIR}/support)
endfunction()

vtnet_test(vtnet_socket_fifo_test ${VTNET_TEST_DIR}/test_socket_fifo.cpp)
vtnet_test(vtnet_him_fifo_test ${VTNET_TEST_DIR}/test_him_fifo.cpp)
vtnet_test(vtnet_socket_fifo_multi_test ${VTNET_TEST_DIR}/test_socket_fifo_multi.cpp)

zpr_host_executable(vtnet_alive_helper ${VTNET_TEST_DIR}/alive_helper.cpp)
target_link_libraries(vtnet_alive_helper PRIVATE VtOncRpcNet)
target_include_directories(vtnet_alive_helper PRIVATE ${VTNET_DIR}/src)
vtnet_test(vtnet_alive_test ${VTNET_TEST_DIR}/test_alive_counters.cpp)
target_compile_definitions(vtnet_alive_test PRIVATE VTNET_ALIVE_HELPER="$<TARGET_FILE:vtnet_alive_helper>")
add_dependencies(vtnet_alive_test vtnet_alive_helper)

vtnet_test(vtnet_ftp_client_test ${VTNET_TEST_DIR}/test_board_ftp_client.cpp)

# Against a real FTP server (Debian's python3-pyftpdlib) that each test starts on loopback.
vtnet_test(vtnet_file_transfer_test ${VTNET_TEST_DIR}/test_file_transfer.cpp TIMEOUT 180)
target_compile_definitions(vtnet_file_transfer_test PRIVATE
  VTNET_PYTHON="${ZPR_PYTHON_EXECUTABLE}" VTNET_FTP_SERVER="${VTNET_TEST_DIR}/ftp_server.py")

# Only through the shared library's exports.
if(TARGET VtOncRpc30)
  zpr_host_test(vtnet_exports_test SOURCES ${VTNET_TEST_DIR}/test_exports.cpp LIBS VtOncRpc30 LABELS vtnet tsan)
endif()

vtnet_test(vtnet_time_stamps_test ${VTNET_TEST_DIR}/test_time_stamps.cpp)

# The PTP version 1 slave clock against a master the test plays.
vtnet_test(vtnet_ptp_slave_test ${VTNET_TEST_DIR}/test_ptp_slave.cpp)
