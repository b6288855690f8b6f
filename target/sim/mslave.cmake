# Dual-port memory behind a bus slot, and the stand-in for the slave processors of I/O
# boards that talks to the master through it.
target_sources(zpr_sim_vt3626 PRIVATE src/io/sim_dpm.c src/io/sim_dpm_link.c)

# Plain C over two word accessors: linked into board tests and into the slave process.
add_library(zpr_sim_mslave STATIC mslave/sim_mslave.c)
# The CAN board model runs the same stand-in under its firmware in the board process.
target_link_libraries(zpr_sim_vt3626 PUBLIC zpr_sim_mslave)
set_target_properties(zpr_sim_mslave PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zpr_sim_mslave PUBLIC mslave)

# What every slave process beside a board shares: the object's mapping and the doorbell loop.
add_library(zpr_sim_slave_process STATIC slave/sim_slave_process.c)
target_include_directories(zpr_sim_slave_process PUBLIC slave)
target_link_libraries(zpr_sim_slave_process PUBLIC rt)

# One process per slave board, started by the board launcher beside it.
add_executable(zpr_mslave mslave/mslave_main.c)
target_include_directories(zpr_mslave PRIVATE abi)
target_link_libraries(zpr_mslave PRIVATE zpr_sim_mslave zpr_sim_slave_process rt)
add_dependencies(zpr_board_launcher zpr_mslave)

# The slave side of the attached units' protocol over a VT6421 channel: a library for board
# tests and the slave process the launcher starts per "ecu <slot>.<channel>".
add_library(zpr_sim_ecuslave STATIC ecu/sim_ecuslave.c)
set_target_properties(zpr_sim_ecuslave PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zpr_sim_ecuslave PUBLIC ecu)
add_executable(zpr_ecuslave ecu/ecu_main.c)
target_include_directories(zpr_ecuslave PRIVATE abi)
target_link_libraries(zpr_ecuslave PRIVATE zpr_sim_ecuslave zpr_sim_slave_process rt)
add_dependencies(zpr_board_launcher zpr_ecuslave)
