# The VT3615's simulator: the VT3626's sources with the board's own controller, processor
# registers and boot firmware in place of the VT3626's controller and firmware.
get_target_property(zpr_sim_common zpr_sim_vt3626 SOURCES)
list(REMOVE_ITEM zpr_sim_common src/vt3626/sim_intc.c src/vt3626/sim_firmware.c)
zpr_board_library(zpr_sim_vt3615 ${zpr_sim_common}
  src/vt3615/sim_intc3615.c src/vt3615/sim_ppc3615.c src/vt3615/sim_fw3615.c src/core/sim_fw_desc.c
  src/vt3615/sim_fw3615_board.c src/vt3615/sim_thermal3615.c src/vt3615/sim_flash.c)
target_include_directories(zpr_sim_vt3615 PUBLIC include abi PRIVATE ${zpr_sim_internal_include})
target_link_libraries(zpr_sim_vt3615 PUBLIC zpr_dlmalloc zpr_sim_mslave)
target_sources(zpr_board_launcher PRIVATE src/vt3615/sim_fw3615.c src/core/sim_fw_desc.c)
