# The two-processor application (pi_3626_sl master, pt1_3626_sl slave) on two boards
# joined by a fibre, and on two cores of one board (pipt1_3626_mc), stepped through the
# master from a host process.
if(TARGET pi_3626_sl AND TARGET pt1_3626_sl AND TARGET pipt1_3626_mc)
  # The master with a probe that raises its timer inside a run of the model's outputs.
  zpr_frame_image(mp_overrun_master MODEL zpr_model_pi CPU 0 APP pi_3626_sl SOURCES mp_overrun_probe.c)
  target_link_options(mp_overrun_master PRIVATE -Wl,--wrap=MdlOutputs)
  zpr_host_test(it_mp_frame SOURCES mp_frame_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_include_directories(it_mp_frame PRIVATE ${CMAKE_SOURCE_DIR}/target/sim/tests ${CMAKE_SOURCE_DIR}/target/sim/abi)
  target_compile_definitions(it_mp_frame PRIVATE ZPR_PI_IMAGE="$<TARGET_FILE:pi_3626_sl>"
    ZPR_PT1_IMAGE="$<TARGET_FILE:pt1_3626_sl>" ZPR_OVERRUN_MASTER="$<TARGET_FILE:mp_overrun_master>"
    ZPR_MC_IMAGE="$<TARGET_FILE:pipt1_3626_mc>" ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
  add_dependencies(it_mp_frame pi_3626_sl pt1_3626_sl pipt1_3626_mc mp_overrun_master zpr_board_launcher)
endif()

# Remote variables between the pair's processors: a sequence on each, served by a host
# process on VtZPRRPCClient.
if(TARGET pi_3626_sl AND TARGET pt1_3626_sl AND TARGET pipt1_3626_mc AND DEFINED ZPR_STDLIB_BCG)
  set(mpr_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/mp_remote.bcg)
  add_custom_command(OUTPUT ${mpr_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${mpr_bcg}
      ${CMAKE_CURRENT_SOURCE_DIR}/sequences/mp_remote.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/mp_remote.py
    COMMENT "Building mp_remote.bcg" VERBATIM)
  set(mpt_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/mp_tables.bcg)
  add_custom_command(OUTPUT ${mpt_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${mpt_bcg}
      ${CMAKE_CURRENT_SOURCE_DIR}/sequences/mp_tables.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/mp_tables.py
    COMMENT "Building mp_tables.bcg" VERBATIM)
  add_custom_target(mp_remote_sequences DEPENDS ${mpr_bcg} ${mpt_bcg})
  zpr_host_test(it_mp_remote SOURCES mp_remote_test.cpp LIBS zprrun_core zpr_platform_board TIMEOUT 300)
  target_include_directories(it_mp_remote PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/target/sim/tests
    ${CMAKE_SOURCE_DIR}/target/sim/abi)
  target_compile_definitions(it_mp_remote PRIVATE ZPR_PI_IMAGE="$<TARGET_FILE:pi_3626_sl>"
    ZPR_PT1_IMAGE="$<TARGET_FILE:pt1_3626_sl>" ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>"
    ZPR_PI_TRZ="$<TARGET_FILE_DIR:pi_3626_sl>/pi_3626_sl.trz" ZPR_PT1_TRZ="$<TARGET_FILE_DIR:pt1_3626_sl>/pt1_3626_sl.trz"
    ZPR_MC_IMAGE="$<TARGET_FILE:pipt1_3626_mc>" ZPR_MC_PI_TRZ="$<TARGET_FILE_DIR:pipt1_3626_mc>/pipt1_3626_mc.pi.trz"
    ZPR_MC_PT1_TRZ="$<TARGET_FILE_DIR:pipt1_3626_mc>/pipt1_3626_mc.pt1.trz"
    ZPR_MP_REMOTE_BCG="${mpr_bcg}" ZPR_MP_TABLES_BCG="${mpt_bcg}" ZPR_STDLIB="${ZPR_STDLIB_BCG}" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib")
  add_dependencies(it_mp_remote pi_3626_sl pt1_3626_sl pi_3626_sl_trz pt1_3626_sl_trz pipt1_3626_mc zpr_board_launcher
    zpr_stdlib_bcg mp_remote_sequences Vtp32 Vtp32n)
endif()

# A chain of three processors on three boards, A - B - C, joined by two fibres, each
# running the lag on the single-processor frame; a sequence on each end reads and writes
# the other end's model through the middle processor.
if(TARGET zpr_model_pt1 AND DEFINED ZPR_STDLIB_BCG AND COMMAND zpr_trz_image)
  set(chain_images "")
  set(chain_defs "")
  foreach(cpu 0 1 2)
    string(SUBSTRING "abc" ${cpu} 1 letter)
    set(image mp_chain_${letter})
    zpr_frame_image(${image} MODEL zpr_model_pt1 SOURCES mp_chain_image.c)
    target_compile_definitions(${image} PRIVATE MP_CHAIN_CPU=${cpu})
    target_link_options(${image} PRIVATE -Wl,--wrap=rtk_initialize)
    set(trz ${CMAKE_CURRENT_BINARY_DIR}/${image}.trz)
    zpr_trz_image(OUTPUT ${trz} DESCRIPTION ${CMAKE_SOURCE_DIR}/target/models/pt1/pt1.json ELF_OF ${image})
    string(TOUPPER ${letter} up)
    list(APPEND chain_images ${image})
    list(APPEND chain_defs ZPR_CHAIN_${up}_IMAGE="$<TARGET_FILE:${image}>" ZPR_CHAIN_${up}_TRZ="${trz}")
  endforeach()
  set(mpc_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/mp_chain.bcg)
  add_custom_command(OUTPUT ${mpc_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${mpc_bcg}
      ${CMAKE_CURRENT_SOURCE_DIR}/sequences/mp_chain.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/mp_chain.py
    COMMENT "Building mp_chain.bcg" VERBATIM)
  add_custom_target(mp_chain_sequence DEPENDS ${mpc_bcg})
  zpr_host_test(it_mp_chain SOURCES mp_chain_test.cpp LIBS zprrun_core zpr_platform_board TIMEOUT 300)
  target_include_directories(it_mp_chain PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/target/sim/tests
    ${CMAKE_SOURCE_DIR}/target/sim/abi)
  target_compile_definitions(it_mp_chain PRIVATE ${chain_defs} ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>"
    ZPR_MP_CHAIN_BCG="${mpc_bcg}" ZPR_MP_TABLES_BCG="${CMAKE_CURRENT_BINARY_DIR}/sequences/mp_tables.bcg"
    ZPR_STDLIB="${ZPR_STDLIB_BCG}" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib")
  add_dependencies(it_mp_chain ${chain_images} zpr_board_launcher zpr_stdlib_bcg mp_chain_sequence Vtp32 Vtp32n)
  if(TARGET mp_remote_sequences)
    add_dependencies(it_mp_chain mp_remote_sequences)
  endif()
endif()
