include_guard(GLOBAL)
# zpr_add_resources(TARGET ID TYPE FILE [ID TYPE FILE]...): links a resource table into TARGET,
# generated at build time from the files. An executable's table is exported so that
# dlopen(nullptr) finds it.
function(zpr_add_resources target)
  # Beside this file, whichever directory first included it.
  set(generator ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/generate_resources.py)
  set(args "")
  set(files "")
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest id type file)
    get_filename_component(file ${file} ABSOLUTE)
    list(APPEND args ${id} ${type} ${file})
    list(APPEND files ${file})
  endwhile()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${generator} ${out} ${args}
    DEPENDS ${generator} ${files} VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE zpr_resources)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  endif()
endfunction()
