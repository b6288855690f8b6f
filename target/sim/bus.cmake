# The base module's per-board object, the peripheral bus and the board launcher.
target_sources(zpr_sim_vt3626 PRIVATE
  src/bus/sim_basemod_shared.c src/bus/sim_basemod_layout.c src/bus/sim_xpb.c src/bus/sim_xpb_icu.c
  src/bus/sim_xpb_emul.c src/io/sim_xpb_canfw.c src/io/sim_xpb_timing.c src/io/sim_xpb_vt6204.c
  src/io/sim_xpb_vt6230.c src/bus/sim_xpb_desc.c src/bus/sim_scanner.c
  src/io/sim_ser16550.c src/io/sim_xpb_serial.c
  src/io/sim_xpb_vt6450.c src/io/sim_vt6450_fw.c src/io/sim_xpb_fpga.c src/io/sim_xpb_vt6442.c src/io/sim_vt6442_fw.c
  src/io/sim_vt6442_bridge.c
  src/io/sim_xpb_vt6421.c)

# A tool of the simulator, run on the host machine: builds the object and starts the cores.
zpr_host_executable(zpr_board_launcher launcher/board_launcher.c launcher/image_type.c launcher/dpm_launch.c
  launcher/ecu_launch.c src/bus/sim_xpb_desc.c src/bus/sim_basemod_layout.c)
target_include_directories(zpr_board_launcher PRIVATE include abi launcher src/core)
target_link_libraries(zpr_board_launcher PRIVATE rt)

zpr_board_test(sim_bus_tests SOURCES tests/sim_bus_test.cpp tests/sim_launcher_test.cpp tests/sim_link_test.cpp)
target_include_directories(sim_bus_tests PRIVATE include)
target_compile_definitions(sim_bus_tests PRIVATE ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
add_dependencies(sim_bus_tests zpr_board_launcher)
