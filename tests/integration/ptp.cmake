# PTP version 1: zprnetboard's master in a board namespace, the time-stamp service's slave in
# zprdevaccsvc in the host namespace.
zpr_host_test(it_ptp SOURCES ptp_test.cpp LIBS VtHIMAp30 VtHIMBase30 VtOncRpc30 VtErrorHandling30 zpr_win32
  TIMEOUT 600)
target_compile_definitions(it_ptp PRIVATE ZPR_NETBOARD="$<TARGET_FILE:zprnetboard>"
  ZPR_DEVACCSVC="$<TARGET_FILE:zprdevaccsvc>")
add_dependencies(it_ptp zprnetboard zprdevaccsvc)
# Among the longest, mostly waiting: started first, also in a build tree without timings of
# earlier runs.
set_tests_properties(it_ptp PROPERTIES COST 115)
