# The VT3615 under the launcher's boot firmware, seen from a host process.
zpr_host_test(it_vt3615_boot SOURCES vt3615_boot_test.cpp LIBS zpr_platform_board TIMEOUT 300)
target_include_directories(it_vt3615_boot PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi
  ${CMAKE_SOURCE_DIR}/host/platform/Vtp32/include)
target_link_libraries(it_vt3615_boot PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(it_vt3615_boot PRIVATE ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>"
  ZPR_VT3615_IMAGE="$<TARGET_FILE:vt3615_boot_image>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib")
add_dependencies(it_vt3615_boot zpr_board_launcher vt3615_boot_image Vtp32)

# Its platform services: exceptions that go on, the over-temperature stop, the host's
# breakpoint, the on-board UART with a pyserial program on its pseudo-terminal.
zpr_host_test(it_vt3615_platform SOURCES vt3615_platform_test.cpp LIBS zpr_platform_board TIMEOUT 300)
target_include_directories(it_vt3615_platform PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi
  ${CMAKE_SOURCE_DIR}/host/platform/Vtp32/include)
target_link_libraries(it_vt3615_platform PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(it_vt3615_platform PRIVATE ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>"
  ZPR_VT3615_IMAGE="$<TARGET_FILE:vt3615_boot_image>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib"
  ZPR_PYTHON="${ZPR_PYTHON_EXECUTABLE}" ZPR_VT3615_ECHO_PEER="${CMAKE_CURRENT_SOURCE_DIR}/vt3615_echo_peer.py")
add_dependencies(it_vt3615_platform zpr_board_launcher vt3615_boot_image Vtp32)

# Power cuts of the flash, image after image on one file.
zpr_host_test(it_vt3615_flash_cut SOURCES vt3615_flash_cut_test.cpp TIMEOUT 300)
target_compile_definitions(it_vt3615_flash_cut PRIVATE ZPR_VT3615_FLASH_IMAGE="$<TARGET_FILE:vt3615_flash_cut_image>"
  ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
add_dependencies(it_vt3615_flash_cut vt3615_flash_cut_image zpr_board_launcher)

# A board's flash file seen through the board-access library and zprflash.
zpr_host_test(it_vt3615_flash_host SOURCES vt3615_flash_host_test.cpp LIBS zpr_platform_board TIMEOUT 300)
target_include_directories(it_vt3615_flash_host PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi
  ${CMAKE_SOURCE_DIR}/host/platform/Vtp32/include ${CMAKE_SOURCE_DIR}/target/boards/vt3615/include)
target_link_libraries(it_vt3615_flash_host PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(it_vt3615_flash_host PRIVATE ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>"
  ZPR_VT3615_FLASH_IMAGE="$<TARGET_FILE:vt3615_flash_cut_image>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib"
  ZPRFLASH_EXE="$<TARGET_FILE:zprflash>")
add_dependencies(it_vt3615_flash_host zpr_board_launcher vt3615_flash_cut_image Vtp32 zprflash)

# Non-volatile data kept across boots of an image on one flash file.
zpr_host_test(it_vt3615_nvdata SOURCES vt3615_nvdata_test.cpp TIMEOUT 300)
target_compile_definitions(it_vt3615_nvdata PRIVATE ZPR_VT3615_NVDATA_IMAGE="$<TARGET_FILE:vt3615_nvdata_image>"
  ZPRFLASH_EXE="$<TARGET_FILE:zprflash>" ZPR_VT3615_FLREC_IMAGE="$<TARGET_FILE:vt3615_flrec_image>")
add_dependencies(it_vt3615_nvdata vt3615_nvdata_image zprflash vt3615_flrec_image)

# The flight recorder: a board records, the host reads and decodes its flash.
zpr_host_test(it_vt3615_flrec SOURCES vt3615_flrec_test.cpp LIBS zpr_platform_board TIMEOUT 300)
target_include_directories(it_vt3615_flrec PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi
  ${CMAKE_SOURCE_DIR}/host/platform/Vtp32/include)
target_link_libraries(it_vt3615_flrec PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(it_vt3615_flrec PRIVATE ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>"
  ZPR_VT3615_FLREC_IMAGE="$<TARGET_FILE:vt3615_flrec_image>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib"
  ZPR_VT3615_FLASH_IMAGE="$<TARGET_FILE:vt3615_flash_cut_image>")
add_dependencies(it_vt3615_flrec zpr_board_launcher vt3615_flrec_image vt3615_flash_cut_image Vtp32)

# Board initialisation and exit: the registry, backtrace and end a host process reads.
zpr_host_test(it_vt3615_init SOURCES vt3615_init_test.cpp LIBS zpr_platform_board TIMEOUT 300)
target_include_directories(it_vt3615_init PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi
  ${CMAKE_SOURCE_DIR}/host/platform/Vtp32/include)
target_link_libraries(it_vt3615_init PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(it_vt3615_init PRIVATE ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>"
  ZPR_VT3615_IMAGE="$<TARGET_FILE:vt3615_init_image>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib")
add_dependencies(it_vt3615_init zpr_board_launcher vt3615_init_image Vtp32)

# The VT3615's model images: smd_3615_sl run for 10 s of model time on the stepped clock,
# and the main road (the demo sequences through zprrun) on zadirera_3615 in real time.
if(TARGET smd_3615_sl AND TARGET zprboard)
  add_test(NAME it_vt3615_smd_run COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/vt3615_model_run_test.sh
    $<TARGET_FILE:smd_3615_sl> $<TARGET_FILE:zpr_board_launcher> $<TARGET_FILE:zprboard> 10)
  set_tests_properties(it_vt3615_smd_run PROPERTIES TIMEOUT 300 LABELS "integration")
endif()
if(TARGET zadirera_3615 AND TARGET zprrun AND DEFINED ZPR_STDLIB_BCG)
  add_test(NAME it_demo_road_3615 COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/demo_road_test.sh
    $<TARGET_FILE:zadirera_3615> $<TARGET_FILE:zprrun> $<TARGET_FILE:zprboard> ${ZPR_ARCHIVE_BUILDER}
    ${ZPR_STDLIB_BCG} ${CMAKE_BINARY_DIR}/hlib ${CMAKE_SOURCE_DIR}/target/models/sequences
    $<TARGET_FILE:zprbcgsign> $<TARGET_FILE:zpr_board_launcher>)
  # Real time at 1 kHz, as the VT3626's road: alone.
  set_tests_properties(it_demo_road_3615 PROPERTIES TIMEOUT 300 LABELS "integration" RUN_SERIAL TRUE)
endif()

# smd_3615_sl stopped by a step that overruns, on the stepped clock with the stall seam.
if(TARGET smd_3615_sl)
  zpr_host_test(it_vt3615_smd_stops SOURCES vt3615_smd_stops_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_include_directories(it_vt3615_smd_stops PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi)
  target_link_libraries(it_vt3615_smd_stops PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(it_vt3615_smd_stops PRIVATE ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>"
    ZPR_VT3615_IMAGE="$<TARGET_FILE:smd_3615_sl>" ZPRBOARD_EXE="$<TARGET_FILE:zprboard>")
  add_dependencies(it_vt3615_smd_stops zpr_board_launcher smd_3615_sl zprboard)
  # The heap library's entry and its statistics on request, served by the frame's background.
  zpr_host_test(it_vt3615_heap SOURCES vt3615_heap_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_include_directories(it_vt3615_heap PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/abi)
  target_compile_definitions(it_vt3615_heap PRIVATE ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>"
    ZPR_VT3615_IMAGE="$<TARGET_FILE:smd_3615_sl>")
  add_dependencies(it_vt3615_heap zpr_board_launcher smd_3615_sl)
endif()

# The same two-processor application on two VT3615 boards joined by a fibre.
if(TARGET pi_3615_sl AND TARGET pt1_3615_sl AND TARGET pt1_3626_sl)
  zpr_host_test(it_vt3615_pair SOURCES vt3615_pair_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_include_directories(it_vt3615_pair PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/tests ${CMAKE_SOURCE_DIR}/target/sim/abi)
  target_compile_definitions(it_vt3615_pair PRIVATE ZPR_PI_IMAGE="$<TARGET_FILE:pi_3615_sl>"
    ZPR_PT1_IMAGE="$<TARGET_FILE:pt1_3615_sl>" ZPR_PT1_3626_IMAGE="$<TARGET_FILE:pt1_3626_sl>"
    ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
  add_dependencies(it_vt3615_pair pi_3615_sl pt1_3615_sl pt1_3626_sl zpr_board_launcher)
endif()
