# The test manager server's door to a network board, against stand-in boards in namespaces.
zpr_host_test(it_manager_qlnet SOURCES manager_qlnet_test.cpp LIBS zpr_manager_core ApplCtlAP30 VtHIMAp30 TIMEOUT 300)
target_compile_definitions(it_manager_qlnet PRIVATE ZPR_NETBOARD="$<TARGET_FILE:zprnetboard>"
  ZPR_DEVACCSVC="$<TARGET_FILE:zprdevaccsvc>" ZPR_PLATFORMMANAGER="$<TARGET_FILE:platformmanager>")
add_dependencies(it_manager_qlnet zprnetboard zprdevaccsvc platformmanager)
# Its boards listen on fixed ports inside the test's own namespaces.
set_tests_properties(it_manager_qlnet PROPERTIES RUN_SERIAL ON)
