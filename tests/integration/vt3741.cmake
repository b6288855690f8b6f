# The VT3741 started from a unit description, seen from a host process.
zpr_host_test(it_vt3741_boot SOURCES vt3741_boot_test.cpp LIBS zpr_platform_board TIMEOUT 300)
target_include_directories(it_vt3741_boot PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi)
target_compile_definitions(it_vt3741_boot PRIVATE ZPR_VT3741_IMAGE="$<TARGET_FILE:vt3741_boot_image>"
  ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
add_dependencies(it_vt3741_boot vt3741_boot_image zpr_board_launcher)

# The CAN module's road across the socketcand bridge: python-can against the unit's module.
zpr_board_executable(can3741_road BOARD VT3741 SOURCES can3741_road.c LIBS zpr_board_vt3741_start zpr_board_vt3741_can)
zpr_host_test(it_can3741_road SOURCES can3741_road_test.cpp LIBS zpr_platform_board TIMEOUT 240)
target_compile_definitions(it_can3741_road PRIVATE ZPR_CAN3741_IMAGE="$<TARGET_FILE:can3741_road>"
  ZPR_PYTHON="${ZPR_PYTHON_EXECUTABLE}" ZPR_CAN3741_PEER="${CMAKE_CURRENT_SOURCE_DIR}/can3741_road_peer.py")
add_dependencies(it_can3741_road can3741_road)

# The CAN module's UART road: pyserial on UART 0's pseudo-terminal against the unit's image.
zpr_board_executable(uart3741_road BOARD VT3741 SOURCES uart3741_road.c LIBS zpr_board_vt3741_start zpr_board_vt3741_ser)
zpr_host_test(it_uart3741_road SOURCES uart3741_road_test.cpp LIBS zpr_platform_board TIMEOUT 240)
target_compile_definitions(it_uart3741_road PRIVATE ZPR_UART3741_IMAGE="$<TARGET_FILE:uart3741_road>"
  ZPR_PYTHON="${ZPR_PYTHON_EXECUTABLE}" ZPR_UART3741_PEER="${CMAKE_CURRENT_SOURCE_DIR}/uart3741_road_peer.py")
add_dependencies(it_uart3741_road uart3741_road)
