# The attached Rendix unit's firmware on a VT6421 channel, over the protocol's slave side:
# a library for board tests and the unit process.
add_library(zpr_sim_rendix STATIC rendix/sim_rendix.c)
set_target_properties(zpr_sim_rendix PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zpr_sim_rendix PUBLIC rendix)
target_link_libraries(zpr_sim_rendix PUBLIC zpr_sim_ecuslave)
# One process per attached unit, on a channel object of a launched board.
add_executable(zpr_rendix rendix/rendix_main.c)
target_include_directories(zpr_rendix PRIVATE abi)
target_link_libraries(zpr_rendix PRIVATE zpr_sim_rendix zpr_sim_slave_process rt)
# The launcher checks a description's unit items with the unit's own parser and starts them.
target_link_libraries(zpr_board_launcher PRIVATE zpr_sim_rendix)
add_dependencies(zpr_board_launcher zpr_rendix)
