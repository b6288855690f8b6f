# The time-stamp memory of zprdevaccsvc across the service's end and other processes.
zpr_host_test(it_devaccsvc_memory SOURCES devaccsvc_memory_test.cpp LIBS VtOncRpc30 VtErrorHandling30)
target_compile_definitions(it_devaccsvc_memory PRIVATE ZPR_DEVACCSVC="$<TARGET_FILE:zprdevaccsvc>")
add_dependencies(it_devaccsvc_memory zprdevaccsvc)
