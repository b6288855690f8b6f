# The VT3741 started from a unit description, seen from a host process.
zpr_host_test(it_vt3741_boot SOURCES vt3741_boot_test.cpp LIBS zpr_platform_board TIMEOUT 300)
target_include_directories(it_vt3741_boot PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi)
target_compile_definitions(it_vt3741_boot PRIVATE ZPR_VT3741_IMAGE="$<TARGET_FILE:vt3741_boot_image>"
  ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
add_dependencies(it_vt3741_boot vt3741_boot_image zpr_board_launcher)

# The unit's board initialisation and exit: boot table, registry, reports, exit table.
zpr_host_test(it_vt3741_init SOURCES vt3741_init_test.cpp LIBS zpr_platform_board TIMEOUT 300)
target_include_directories(it_vt3741_init PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi)
target_compile_definitions(it_vt3741_init PRIVATE ZPR_VT3741_INIT_IMAGE="$<TARGET_FILE:vt3741_init_image>"
  ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
add_dependencies(it_vt3741_init vt3741_init_image zpr_board_launcher)

# The host's command generator against the unit's master command server.
zpr_host_test(it_vt3741_cmdgen SOURCES vt3741_cmdgen_test.cpp
  LIBS CmnVTProcessorBoardAccessHelper40U zpr_platform_board ${CMAKE_DL_LIBS} TIMEOUT 120)
target_include_directories(it_vt3741_cmdgen PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi)
target_compile_definitions(it_vt3741_cmdgen PRIVATE ZPR_VT3741_INIT_IMAGE="$<TARGET_FILE:vt3741_init_image>"
  ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib")
add_dependencies(it_vt3741_cmdgen vt3741_init_image zpr_board_launcher Vtp32)

# The CAN module's road across the socketcand bridge: python-can against the unit's module.
zpr_board_executable(can3741_road BOARD VT3741 SOURCES can3741_road.c LIBS zpr_board_vt3741_start zpr_board_vt3741_can)
zpr_host_test(it_can3741_road SOURCES can3741_road_test.cpp LIBS zpr_platform_board TIMEOUT 240)
target_compile_definitions(it_can3741_road PRIVATE ZPR_CAN3741_IMAGE="$<TARGET_FILE:can3741_road>"
  ZPR_PYTHON="${ZPR_PYTHON_EXECUTABLE}" ZPR_CAN3741_PEER="${CMAKE_CURRENT_SOURCE_DIR}/can3741_road_peer.py"
  ZPR_CAN3741_REMOTE_PEER="${CMAKE_CURRENT_SOURCE_DIR}/can3741_remote_peer.py")
add_dependencies(it_can3741_road can3741_road)

# The USB flight recorder: the unit image, its controller's stick, the host's reader.
zpr_host_test(it_vt3741_usbflrec SOURCES vt3741_usbflrec_test.cpp LIBS zpr_platform_board TIMEOUT 300)
target_include_directories(it_vt3741_usbflrec PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi)
target_compile_definitions(it_vt3741_usbflrec PRIVATE ZPR_USBFLREC_IMAGE="$<TARGET_FILE:vt_usb_flrec_image>"
  ZPRSTICK_EXE="$<TARGET_FILE:zprstick>")
add_dependencies(it_vt3741_usbflrec vt_usb_flrec_image zprstick)

# The FPGA module: a packed bitstream from the host tool programmed by one unit process, its
# flash kept in a file, the application booting from it in the next; the registry read here.
zpr_host_test(it_vt3741_fpga SOURCES vt3741_fpga_test.cpp LIBS zpr_platform_board TIMEOUT 300)
target_include_directories(it_vt3741_fpga PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi ${CMAKE_SOURCE_DIR}/target/sim/include)
target_compile_definitions(it_vt3741_fpga PRIVATE ZPR_FPGA3741_IMAGE="$<TARGET_FILE:fpga3741_image>"
  ZPRFPGABIT_EXE="$<TARGET_FILE:zprfpgabit>")
add_dependencies(it_vt3741_fpga fpga3741_image zprfpgabit)

# The CAN module's UART road: pyserial on UART 0's pseudo-terminal against the unit's image.
zpr_board_executable(uart3741_road BOARD VT3741 SOURCES uart3741_road.c LIBS zpr_board_vt3741_start zpr_board_vt3741_ser)
zpr_host_test(it_uart3741_road SOURCES uart3741_road_test.cpp LIBS zpr_platform_board TIMEOUT 240)
target_compile_definitions(it_uart3741_road PRIVATE ZPR_UART3741_IMAGE="$<TARGET_FILE:uart3741_road>"
  ZPR_PYTHON="${ZPR_PYTHON_EXECUTABLE}" ZPR_UART3741_PEER="${CMAKE_CURRENT_SOURCE_DIR}/uart3741_road_peer.py")
add_dependencies(it_uart3741_road uart3741_road)
# The unit's model image: smd_3741_sl run for 10 s of model time on the stepped clock, then
# paused, restarted and stopped by the host's simulation state.
if(TARGET smd_3741_sl AND TARGET zprboard)
  add_test(NAME it_vt3741_smd_run COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/vt3741_model_run_test.sh
    $<TARGET_FILE:smd_3741_sl> $<TARGET_FILE:zprboard> 10)
  set_tests_properties(it_vt3741_smd_run PROPERTIES TIMEOUT 300 LABELS "integration")
endif()
# The main road of the demo sequences through zprrun on the unit's zadirera_3741, in real
# time as the VT3626's: alone.
if(TARGET zadirera_3741 AND TARGET zprrun AND DEFINED ZPR_STDLIB_BCG)
  add_test(NAME it_demo_road_3741 COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/demo_road_test.sh
    $<TARGET_FILE:zadirera_3741> $<TARGET_FILE:zprrun> $<TARGET_FILE:zprboard> ${ZPR_ARCHIVE_BUILDER}
    ${ZPR_STDLIB_BCG} ${CMAKE_BINARY_DIR}/hlib ${CMAKE_SOURCE_DIR}/target/models/sequences
    $<TARGET_FILE:zprbcgsign>)
  set_tests_properties(it_demo_road_3741 PROPERTIES TIMEOUT 300 LABELS "integration" RUN_SERIAL TRUE)
endif()
# The main road on the unit's smd_3741_sl: the smd model's sequences through zprrun in real
# time, then the host's reset on line 3 as the host reads it: alone.
if(TARGET smd_3741_sl AND TARGET zprrun AND DEFINED ZPR_STDLIB_BCG)
  add_test(NAME it_smd_road_3741 COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/demo_road_test.sh --road smd
    $<TARGET_FILE:smd_3741_sl> $<TARGET_FILE:zprrun> $<TARGET_FILE:zprboard> ${ZPR_ARCHIVE_BUILDER}
    ${ZPR_STDLIB_BCG} ${CMAKE_BINARY_DIR}/hlib ${CMAKE_CURRENT_SOURCE_DIR}/sequences
    $<TARGET_FILE:zprbcgsign>)
  set_tests_properties(it_smd_road_3741 PROPERTIES TIMEOUT 300 LABELS "integration" RUN_SERIAL TRUE)
endif()
# The unit's model image stopped by a model error and the model's stop
# request, and reset by the host on line 3.
if(TARGET smd_3741_sl)
  zpr_host_test(it_vt3741_smd_stops SOURCES vt3741_smd_stops_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_include_directories(it_vt3741_smd_stops PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi)
  target_compile_definitions(it_vt3741_smd_stops PRIVATE ZPR_SMD_3741_IMAGE="$<TARGET_FILE:smd_3741_sl>"
    ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>" ZPRBOARD_EXE="$<TARGET_FILE:zprboard>")
  add_dependencies(it_vt3741_smd_stops smd_3741_sl zprboard)
endif()

# Application burn and load on the unit across power cycles of its flash file, the record
# read and damaged through the host's flash file.
zpr_host_test(it_vt3741_appl SOURCES vt3741_appl_test.cpp LIBS zpr_platform_board TIMEOUT 300)
target_compile_definitions(it_vt3741_appl PRIVATE ZPR_VT3741_APPL_IMAGE="$<TARGET_FILE:vtappl3741_image>")
add_dependencies(it_vt3741_appl vtappl3741_image)

# rs232lib in a sequence on the unit: board 1 refused with the invalid-board-number error.
if(TARGET zadirera_3741 AND TARGET zprrun AND DEFINED ZPR_STDLIB_BCG)
  add_test(NAME it_vt3741_rs232 COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/vt3741_rs232_test.sh
    $<TARGET_FILE:zadirera_3741> $<TARGET_FILE:zprrun> $<TARGET_FILE:zprboard> ${ZPR_ARCHIVE_BUILDER}
    ${ZPR_STDLIB_BCG} ${CMAKE_BINARY_DIR}/hlib ${CMAKE_CURRENT_SOURCE_DIR}/sequences/rs232_unit.py
    $<TARGET_FILE:zprbcgsign>)
  set_tests_properties(it_vt3741_rs232 PROPERTIES TIMEOUT 300 LABELS "integration")
endif()
# Sequences on the unit until its memory holds no more: the create that does not fit says
# so, and the unit goes on.
if(TARGET zadirera_3741 AND TARGET zprrun AND DEFINED ZPR_STDLIB_BCG)
  add_test(NAME it_vt3741_full COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/vt3741_full_test.sh
    $<TARGET_FILE:zadirera_3741> $<TARGET_FILE:zprrun> $<TARGET_FILE:zprboard> ${ZPR_ARCHIVE_BUILDER}
    ${ZPR_STDLIB_BCG} ${CMAKE_BINARY_DIR}/hlib ${CMAKE_SOURCE_DIR}/bench/sequences/bench_one_step.py
    $<TARGET_FILE:zprbcgsign>)
  set_tests_properties(it_vt3741_full PROPERTIES TIMEOUT 300 LABELS "integration")
endif()
# The modules the unit's model image starts, seen from the host: its registry and the flash
# management on the unit's chips, whose file outlives the process.
if(TARGET smd_3741_sl)
  zpr_host_test(it_vt3741_image_modules SOURCES vt3741_image_modules_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_include_directories(it_vt3741_image_modules PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi)
  target_compile_definitions(it_vt3741_image_modules PRIVATE ZPR_SMD_3741_IMAGE="$<TARGET_FILE:smd_3741_sl>"
    ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
  add_dependencies(it_vt3741_image_modules smd_3741_sl)
endif()
# The unit's smd model with its USB flight-recorder blocks: every step's three values on the
# stick past 343.6 s of the stepped clock, and entry 0x1210 read by this process.
if(TARGET smd_3741_usbrec)
  zpr_host_test(it_vt3741_smd_usbrec SOURCES vt3741_smd_usbrec_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_include_directories(it_vt3741_smd_usbrec PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi)
  target_compile_definitions(it_vt3741_smd_usbrec PRIVATE ZPR_SMD_USBREC_IMAGE="$<TARGET_FILE:smd_3741_usbrec>"
    ZPRSTICK_EXE="$<TARGET_FILE:zprstick>")
  add_dependencies(it_vt3741_smd_usbrec smd_3741_usbrec zprstick)
endif()

# What a board process leaves when it ends, on every board type: signals, the host's stop,
# a failed start, and what a SIGKILL leaves for the next start or listing.
zpr_host_test(it_board_end SOURCES board_end_test.cpp LIBS zpr_platform_board TIMEOUT 300)
target_include_directories(it_board_end PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi)
target_compile_definitions(it_board_end PRIVATE ZPR_SKELETON_BOARD="$<TARGET_FILE:zpr_skeleton_board>"
  ZPR_VT3615_IMAGE="$<TARGET_FILE:vt3615_boot_image>" ZPR_VT3741_IMAGE="$<TARGET_FILE:vt3741_boot_image>")
add_dependencies(it_board_end zpr_skeleton_board vt3615_boot_image vt3741_boot_image)
