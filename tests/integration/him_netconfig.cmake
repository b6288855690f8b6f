# Network settings and resets of boards by address and hardware address, in namespaces.
zpr_host_test(it_him_netconfig SOURCES him_netconfig_test.cpp LIBS VtHIMBase30 VtHIMAp30 zpr_win32 TIMEOUT 300)
target_compile_definitions(it_him_netconfig PRIVATE ZPR_NETBOARD="$<TARGET_FILE:zprnetboard>"
  ZPR_DEVACCSVC="$<TARGET_FILE:zprdevaccsvc>")
add_dependencies(it_him_netconfig zprnetboard zprdevaccsvc)
