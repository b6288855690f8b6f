# Probe sequences against the interpreter's sandbox on zadirera_3626 through zprrun: one
# archive holds every probe (the run argument picks one), another a correct sequence.
if(TARGET zadirera_3626 AND TARGET zprrun AND DEFINED ZPR_STDLIB_BCG)
  set(sbx_dir ${CMAKE_CURRENT_BINARY_DIR}/sandbox_probes)
  set(sbx_src ${CMAKE_CURRENT_SOURCE_DIR}/sandbox_probes)
  foreach(s Probe Steady)
    add_custom_command(OUTPUT ${sbx_dir}/${s}.bcg
      COMMAND ${CMAKE_COMMAND} -E make_directory ${sbx_dir}
      COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} sequence ${sbx_dir}/${s}.bcg ${sbx_src}/${s}.py
      DEPENDS ${ZPR_ARCHIVE_BUILDER} ${sbx_src}/${s}.py
      COMMENT "Building the sandbox probe ${s}.bcg" VERBATIM)
  endforeach()
  add_custom_target(sandbox_probe_sequences DEPENDS ${sbx_dir}/Probe.bcg ${sbx_dir}/Steady.bcg)
  zpr_host_test(it_sandbox_probes SOURCES sandbox_probe_test.cpp LIBS zpr_platform_board TIMEOUT 900)
  target_compile_definitions(it_sandbox_probes PRIVATE ZPR_ZADIRERA_IMAGE="$<TARGET_FILE:zadirera_3626>"
    ZPR_ZADIRERA_TRZ="$<TARGET_FILE_DIR:zadirera_3626>/zadirera_3626.trz" ZPR_STDLIB="${ZPR_STDLIB_BCG}"
    ZPRRUN_EXE="$<TARGET_FILE:zprrun>" ZPR_HLIB_DIR="${CMAKE_BINARY_DIR}/hlib"
    ZPR_PROBE_BCG="${sbx_dir}/Probe.bcg" ZPR_STEADY_BCG="${sbx_dir}/Steady.bcg")
  add_dependencies(it_sandbox_probes zadirera_3626 zprrun zpr_stdlib_bcg sandbox_probe_sequences Vtp32 Vtp32n)
endif()
