# The host interface manager against stand-in boards and the local service in namespaces.
zpr_host_test(it_him_network SOURCES him_network_test.cpp LIBS VtHIMBase30 VtHIMAp30 zpr_win32 TIMEOUT 600)
target_compile_definitions(it_him_network PRIVATE ZPR_NETBOARD="$<TARGET_FILE:zprnetboard>"
  ZPR_DEVACCSVC="$<TARGET_FILE:zprdevaccsvc>")
add_dependencies(it_him_network zprnetboard zprdevaccsvc)
