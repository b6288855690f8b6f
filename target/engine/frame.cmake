# Model-block interface: the runtime that generated model code calls (initialisation,
# assertions, signal generators) and the single-processor application frame
# `mbi_sim_engine`, which each board image compiles against its own model.
zpr_board_library(zpr_mbi_runtime src/mbi_runtime.c src/mbi_siggen.c)
target_include_directories(zpr_mbi_runtime PUBLIC include)
target_link_libraries(zpr_mbi_runtime PUBLIC zpr_torlib_kernel)

zpr_board_test(engine_mbi_siggen_tests SOURCES tests/mbi_siggen_test.cpp LIBS zpr_mbi_runtime zpr_ktest_support)
zpr_board_test(engine_mbi_runtime_tests SOURCES tests/mbi_runtime_test.cpp LIBS zpr_mbi_runtime zpr_ktest_support)
target_link_options(engine_mbi_runtime_tests PRIVATE -Wl,--wrap=vt3626_init)

# The frame is compiled into each image against that image's model: the model library
# publishes the model's header and its rtmodel.h (MODEL and what the start-up preloads).
set(ZPR_FRAME_SOURCE ${CMAKE_CURRENT_LIST_DIR}/src/mbi_sim_engine.c CACHE INTERNAL "")
# The two-processor frame: processor CPU (0 master, 1 slave) of the pair.
set(ZPR_MP_FRAME_SOURCE ${CMAKE_CURRENT_LIST_DIR}/src/pi_3626_sl_simeng.c CACHE INTERNAL "")

# zpr_frame_image(name MODEL model_library [CPU n [APP application]] [SOURCES extra...]
#                  [LIBS extra...])
# A board image: the board's start-up, the frame, the model, the engine with the
# interpreter layer, and the board library. With CPU, the two-processor frame as that
# processor, its application name APP (default: the image's name); CPU core: one image
# for two cores of a board, master on core 0 and slave on core 1, APP their two names.
function(zpr_frame_image name)
  cmake_parse_arguments(FI "" "MODEL;CPU;BOARD" "APP;SOURCES;LIBS" ${ARGN})
  if(NOT DEFINED FI_APP)
    set(FI_APP ${name})
  endif()
  set(frame ${ZPR_FRAME_SOURCE})
  if(DEFINED FI_CPU)
    set(frame ${ZPR_MP_FRAME_SOURCE})
  endif()
  if(FI_BOARD STREQUAL "VT3615")
    # The board's start-up, its builds of the engine and kernel, and the board
    # initialisation the frame calls; the board's headers before the VT3626's.
    zpr_board_executable(${name} BOARD VT3615 SOURCES ${frame} ${FI_SOURCES}
      LIBS zpr_board_vt3615_start ${FI_MODEL}_vt3615 zpr_mbi_runtime_vt3615 zpr_engine_entry_vt3615 zpr_vt3615_init
        zpr_vt3615_mp zpr_torlib_host_vt3615 zpr_vt3615_kernel ${FI_LIBS})
    target_include_directories(${name} BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/target/boards/vt3615/include)
  elseif(FI_BOARD STREQUAL "VT3741")
    # The unit's start-up, its builds of the engine and kernel, the board initialisation
    # with the modules it starts, and the USB flight recorder's messages the frame's
    # background serves.
    zpr_board_executable(${name} BOARD VT3741 SOURCES ${frame} ${FI_SOURCES}
      LIBS zpr_board_vt3741_start ${FI_MODEL}_vt3741 zpr_mbi_runtime_vt3741 zpr_engine_entry_vt3741
        zpr_board_vt3741_image zpr_board_vt3741_usbflrec zpr_torlib_host_vt3741 zpr_vt3741_kernel ${FI_LIBS})
    target_include_directories(${name} BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/target/boards/vt3741/include)
  else()
    zpr_board_executable(${name} SOURCES ${frame} ${FI_SOURCES}
      LIBS zpr_torlib_start ${FI_MODEL} zpr_mbi_runtime zpr_engine_entry zpr_torlib_rtk zpr_torlib_host
        zpr_torlib_io zpr_torlib_bus zpr_torlib_kernel ${FI_LIBS})
  endif()
  if(FI_CPU STREQUAL "core")
    # Both roles in one image: APP names the master's application, then the slave's.
    list(GET FI_APP 0 app0)
    list(GET FI_APP 1 app1)
    target_compile_definitions(${name} PRIVATE MBIMP_CPU_FROM_CORE "MBIMP_APP_NAME_0=\"${app0}\""
      "MBIMP_APP_NAME_1=\"${app1}\"")
  elseif(DEFINED FI_CPU)
    target_compile_definitions(${name} PRIVATE MBIMP_CPU_ID=${FI_CPU} "MBIMP_APP_NAME=\"${FI_APP}\"")
  endif()
endfunction()

# Remote variables between processors: the request protocol over link memory.
zpr_board_library(zpr_engine_mp src/vtzprmpmanager.c)
target_include_directories(zpr_engine_mp PUBLIC include)
zpr_board_test(engine_mp_tests SOURCES tests/mpmanager_test.cpp LIBS zpr_engine_mp)

# The service on the board: the link driver's channel 8, the model's variable
# description, the interpreter start and the variable module's seam (every image).
zpr_board_library(zpr_engine_mp_board src/vtzprmpmanager_board.c)
target_link_libraries(zpr_engine_mp_board PUBLIC zpr_engine_mp zpr_engine zpr_engine_variables zpr_torlib_bus
  zpr_torlib_host zpr_torlib_kernel)
# Whatever links the variable module links the service that defines its seam.
target_link_libraries(zpr_engine_variables PUBLIC zpr_engine_mp_board)

# The frames' helpers for generated model code, each frame linked into a test of its own
# with its model.
zpr_board_test(engine_frame_helpers_mp_tests SOURCES tests/frame_helpers_mp_test.cpp tests/frame_helpers_mp_image.c
  LIBS zpr_model_pi zpr_mbi_runtime zpr_engine_entry zpr_torlib_rtk zpr_torlib_host zpr_torlib_io zpr_torlib_bus
    zpr_torlib_kernel zpr_ktest_support)
target_include_directories(engine_frame_helpers_mp_tests PRIVATE src ${CMAKE_SOURCE_DIR}/target/torlib/kernel/tests)
target_compile_definitions(engine_frame_helpers_mp_tests PRIVATE MBIMP_CPU_ID=0 "MBIMP_APP_NAME=\"pi_3626_sl\"")
zpr_board_test(engine_frame_helpers_tests SOURCES tests/frame_helpers_test.cpp tests/frame_helpers_image.c
  LIBS zpr_model_zadirera zpr_mbi_runtime zpr_engine_entry zpr_torlib_rtk zpr_torlib_host zpr_torlib_io
    zpr_torlib_bus zpr_torlib_kernel zpr_ktest_support)
target_include_directories(engine_frame_helpers_tests PRIVATE src ${CMAKE_SOURCE_DIR}/target/torlib/kernel/tests)
