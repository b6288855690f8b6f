include_guard(GLOBAL)
# zpr_add_resources(TARGET ID TYPE FILE [ID TYPE FILE]...): links a resource table into TARGET,
# generated at build time from the files. An executable's table is exported so that
# dlopen(nullptr) finds it.
set(ZPR_RESOURCES_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/generate_resources.py)
function(zpr_add_resources target)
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
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_RESOURCES_GENERATOR} ${out} ${args}
    DEPENDS ${ZPR_RESOURCES_GENERATOR} ${files} VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE zpr_resources)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  endif()
endfunction()
