# The HIL road: a board process with a VT6230 (and a VT6204 and a VT6402) runs a HIL test
# image on the stepped clock; a Python host program stands at the board's pins.
zpr_board_executable(hil_board SOURCES hil_board.c LIBS zpr_hsvc_test_boot zpr_torlib_vt6230 zpr_torlib_host m)
zpr_host_test(it_hil_road SOURCES hil_road_test.cpp LIBS zpr_platform_board TIMEOUT 180)
target_compile_definitions(it_hil_road PRIVATE ZPR_HIL_BOARD_IMAGE="$<TARGET_FILE:hil_board>"
  ZPR_PYTHON="${ZPR_PYTHON_EXECUTABLE}" ZPR_HIL_HOST="${CMAKE_CURRENT_SOURCE_DIR}/hil_road_host.py"
  ZPR_PINS_PYTHON_DIR="${CMAKE_SOURCE_DIR}/target/sim/python" ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
add_dependencies(it_hil_road hil_board zpr_board_launcher)

# The HIL model's road: a model on the VT6230 whose inputs, outputs and capture types are
# model variables of its TRZ; a sequence run by zprrun wires them, a Python host program
# stands at the pins.
if(TARGET zprrun AND DEFINED ZPR_STDLIB_BCG AND COMMAND zpr_frame_image)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/hil_model)
  zpr_board_library(zpr_model_hil_model ${dir}/hil_model.c)
  target_include_directories(zpr_model_hil_model PUBLIC ${dir})
  target_link_libraries(zpr_model_hil_model PUBLIC zpr_model_rtw zpr_mbi_runtime zpr_torlib_rtk zpr_torlib_host
    zpr_torlib_vt6230)
  zpr_frame_image(hil_model_3626 MODEL zpr_model_hil_model)
  set(hil_trz ${CMAKE_CURRENT_BINARY_DIR}/hil_model_3626.trz)
  zpr_trz_image(OUTPUT ${hil_trz} DESCRIPTION ${dir}/hil_model.json ELF_OF hil_model_3626)

  set(hil_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/hil_model_road.bcg)
  add_custom_command(OUTPUT ${hil_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${hil_bcg}
      ${CMAKE_CURRENT_SOURCE_DIR}/sequences/hil_model_road.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/hil_model_road.py
    COMMENT "Building hil_model_road.bcg" VERBATIM)
  add_custom_target(hil_model_road_sequences DEPENDS ${hil_bcg})
  zpr_host_test(it_hil_model_road SOURCES hil_model_road_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_compile_definitions(it_hil_model_road PRIVATE ZPR_HIL_MODEL_IMAGE="$<TARGET_FILE:hil_model_3626>"
    ZPR_HIL_MODEL_TRZ="${hil_trz}" ZPR_HIL_MODEL_SEQUENCE="${hil_bcg}" ZPR_STDLIB="${ZPR_STDLIB_BCG}"
    ZPRRUN_EXE="$<TARGET_FILE:zprrun>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib" ZPR_PYTHON="${ZPR_PYTHON_EXECUTABLE}"
    ZPR_HIL_MODEL_HOST="${CMAKE_CURRENT_SOURCE_DIR}/hil_model_host.py"
    ZPR_PINS_PYTHON_DIR="${CMAKE_SOURCE_DIR}/target/sim/python" ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
  add_dependencies(it_hil_model_road hil_model_3626 zprrun zpr_stdlib_bcg hil_model_road_sequences zpr_board_launcher
    Vtp32 Vtp32n)
endif()
