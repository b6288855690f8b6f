# The CAN road of sequences: a model whose CAN multi-message block lends its slots to
# sequences on the VT6442's channel 0, a sequence run by zprrun (with the library's types or
# with zprlib's classes), python-can on the bridge.
if(TARGET zprrun AND TARGET can_road_3626 AND DEFINED ZPR_STDLIB_BCG)
  set(can_trz ${CMAKE_BINARY_DIR}/target/models/can_road_3626.trz)

  set(can_bcgs)
  foreach(seq can_road can_road_classes)
    set(bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/${seq}.bcg)
    add_custom_command(OUTPUT ${bcg}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
      COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${bcg}
        ${CMAKE_CURRENT_SOURCE_DIR}/sequences/${seq}.py
      DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_CURRENT_SOURCE_DIR}/sequences/${seq}.py
      COMMENT "Building ${seq}.bcg" VERBATIM)
    list(APPEND can_bcgs ${bcg})
  endforeach()
  add_custom_target(can_road_sequences DEPENDS ${can_bcgs})
  zpr_host_test(it_can_road SOURCES can_road_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_compile_definitions(it_can_road PRIVATE ZPR_CAN_ROAD_IMAGE="$<TARGET_FILE:can_road_3626>"
    ZPR_CAN_ROAD_TRZ="${can_trz}" ZPR_CAN_ROAD_SEQUENCES="${CMAKE_CURRENT_BINARY_DIR}/sequences" ZPR_STDLIB="${ZPR_STDLIB_BCG}"
    ZPRRUN_EXE="$<TARGET_FILE:zprrun>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib" ZPR_PYTHON="${ZPR_PYTHON_EXECUTABLE}"
    ZPR_CAN_ROAD_PEER="${CMAKE_CURRENT_SOURCE_DIR}/can_road_peer.py" ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
  add_dependencies(it_can_road can_road_3626 zprrun zpr_stdlib_bcg can_road_sequences zpr_board_launcher Vtp32 Vtp32n)
  # The README's road to the same image: launched, the example sequence, the python-can script.
  add_test(NAME it_readme_can_road COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/readme_can_road_test.sh
    ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(it_readme_can_road PROPERTIES TIMEOUT 300 LABELS "integration")
endif()
