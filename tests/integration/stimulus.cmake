# A stimulus played into zadirera_3626 from each channel, zprrun running the sequence and
# this process stepping the model and reading it (zadirera_stimulus_test.cpp).
if(TARGET zadirera_3626 AND TARGET zprrun AND DEFINED ZPR_STDLIB_BCG)
  set(zstim_bcg ${CMAKE_CURRENT_BINARY_DIR}/sequences/zadirera_stimulus.bcg)
  add_custom_command(OUTPUT ${zstim_bcg}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/sequences
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${zstim_bcg}
      ${CMAKE_SOURCE_DIR}/docs/examples/zadirera_stimulus.py
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${CMAKE_SOURCE_DIR}/docs/examples/zadirera_stimulus.py
    COMMENT "Building zadirera_stimulus.bcg" VERBATIM)
  add_custom_target(zadirera_stimulus_sequences DEPENDS ${zstim_bcg})
  zpr_host_test(it_zadirera_stimulus SOURCES zadirera_stimulus_test.cpp LIBS zpr_platform_board TIMEOUT 300)
  target_compile_definitions(it_zadirera_stimulus PRIVATE ZPR_ZADIRERA_IMAGE="$<TARGET_FILE:zadirera_3626>"
    ZPR_ZADIRERA_TRZ="$<TARGET_FILE_DIR:zadirera_3626>/zadirera_3626.trz" ZPR_STIMULUS_SEQUENCE="${zstim_bcg}"
    ZPR_STDLIB="${ZPR_STDLIB_BCG}" ZPRRUN_EXE="$<TARGET_FILE:zprrun>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib")
  add_dependencies(it_zadirera_stimulus zadirera_3626 zprrun zpr_stdlib_bcg zadirera_stimulus_sequences Vtp32 Vtp32n)
endif()
