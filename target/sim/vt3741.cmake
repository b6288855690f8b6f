# The VT3741's simulator: the common sources with the unit's controller, board timer,
# system controller and firmware in place of the VT3626's, and the PowerPC processor's
# time base and decrementer as the VT3615 has them.
get_target_property(zpr_sim_common_3741 zpr_sim_vt3626 SOURCES)
list(REMOVE_ITEM zpr_sim_common_3741 src/vt3626/sim_intc.c src/vt3626/sim_firmware.c)
zpr_board_library(zpr_sim_vt3741 ${zpr_sim_common_3741}
  src/vt3741/sim_regs3741.c src/vt3741/sim_sysctl3741.c src/vt3615/sim_ppc3615.c src/vt3615/sim_thermal3615.c
  src/vt3741/sim_fw3741.c src/core/sim_fw_desc.c src/vt3741/sim_fw3741_board.c src/vt3741/sim_modwin3741.c
  src/vt3741/sim_can3741.c
  src/vt3741/sim_usbstick3741.c src/vt3615/sim_flash.c src/vt3741/sim_adc3741.c src/vt3741/sim_dio3741.c
  src/vt3741/sim_fpga3741.c src/vt3741/sim_xio3741.c src/vt3741/sim_fw3741_fpga.c
  src/vt3741/sim_can3741_uart.c src/vt3741/sim_can3741_lin.c src/vt3741/sim_can3741_faults.c src/vt3741/sim_ecu3741.c)
target_include_directories(zpr_sim_vt3741 PUBLIC include abi PRIVATE ${zpr_sim_internal_include})
target_link_libraries(zpr_sim_vt3741 PUBLIC zpr_dlmalloc zpr_sim_mslave)
target_sources(zpr_board_launcher PRIVATE src/vt3741/sim_fw3741.c src/vt3741/sim_fw3741_fpga.c)  # the description reader with the VT3615's
