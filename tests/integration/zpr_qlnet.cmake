# The engine host API over the network against stand-in boards in namespaces.
zpr_host_test(it_zpr_qlnet SOURCES zpr_qlnet_test.cpp LIBS VtZephrunAP ApplCtlAP30 VtHIMBase30 VtHIMAp30 zpr_win32 TIMEOUT 300)
target_compile_definitions(it_zpr_qlnet PRIVATE ZPR_NETBOARD="$<TARGET_FILE:zprnetboard>"
  ZPR_DEVACCSVC="$<TARGET_FILE:zprdevaccsvc>")
add_dependencies(it_zpr_qlnet zprnetboard zprdevaccsvc)
