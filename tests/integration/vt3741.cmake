# The VT3741 started from a unit description, seen from a host process.
zpr_host_test(it_vt3741_boot SOURCES vt3741_boot_test.cpp LIBS zpr_platform_board TIMEOUT 300)
target_include_directories(it_vt3741_boot PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi)
target_compile_definitions(it_vt3741_boot PRIVATE ZPR_VT3741_IMAGE="$<TARGET_FILE:vt3741_boot_image>"
  ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
add_dependencies(it_vt3741_boot vt3741_boot_image zpr_board_launcher)

# The USB flight recorder: the unit image, its controller's stick, the host's reader.
zpr_host_test(it_vt3741_usbflrec SOURCES vt3741_usbflrec_test.cpp LIBS zpr_platform_board TIMEOUT 300)
target_include_directories(it_vt3741_usbflrec PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi)
target_compile_definitions(it_vt3741_usbflrec PRIVATE ZPR_USBFLREC_IMAGE="$<TARGET_FILE:vt_usb_flrec_image>"
  ZPRSTICK_EXE="$<TARGET_FILE:zprstick>")
add_dependencies(it_vt3741_usbflrec vt_usb_flrec_image zprstick)
