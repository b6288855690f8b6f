# Events of the host interface manager (stand-in boards send them through the local service)
# and the FIFO forwards against a board-side peer.
zpr_host_test(it_him_events SOURCES him_events_test.cpp LIBS ApplCtlAP30 VtHIMBase30 VtHIMAp30 VtOncRpc30 zpr_win32 TIMEOUT 400)
target_compile_definitions(it_him_events PRIVATE ZPR_NETBOARD="$<TARGET_FILE:zprnetboard>"
  ZPR_DEVACCSVC="$<TARGET_FILE:zprdevaccsvc>")
add_dependencies(it_him_events zprnetboard zprdevaccsvc)
