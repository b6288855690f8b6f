# Model variables: the TRZ reader, the variable manager and the variable module (with
# dynamic variables), as their own library on top of the interpreter adaptation. The
# engine's start builds the module through its `variable` slot (initvariable).
zpr_board_library(zpr_engine_variables
  src/vtzprtrz.c src/vtzprvariablemanager.c src/vtzprvariable.c src/vtzprvariable_value.c
  src/vtzprdynamicvariable.c src/vtzprvariable_seam.c)
target_include_directories(zpr_engine_variables PUBLIC include)
target_link_libraries(zpr_engine_variables PUBLIC zpr_python zpr_engine_base)

# ---- tests ----
set(ZPR_VARS_FIXTURES ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures)
set(ZPR_VARS_WORK ${CMAKE_CURRENT_BINARY_DIR}/variables)
file(MAKE_DIRECTORY ${ZPR_VARS_WORK})
set(ZPR_VARS_GOLDEN ${ZPR_TRZ_GOLDEN_DIR}/model.trz)
zpr_trz_image(OUTPUT ${ZPR_VARS_WORK}/old_version.trz DESCRIPTION ${ZPR_VARS_FIXTURES}/trz_old_version.json)
add_custom_target(engine_variables_images DEPENDS ${ZPR_VARS_WORK}/old_version.trz)

# The reader alone as a plain process under AddressSanitizer (board executables replace
# malloc, which ASan cannot share): prefixes and corruption read nothing outside.
add_executable(engine_trz_reader_tests tests/trz_reader_test.cpp src/vtzprtrz.c)
target_include_directories(engine_trz_reader_tests PRIVATE include tests)
target_compile_options(engine_trz_reader_tests PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
target_link_options(engine_trz_reader_tests PRIVATE -fsanitize=address,undefined)
target_compile_definitions(engine_trz_reader_tests PRIVATE ZPR_TRZ_GOLDEN="${ZPR_VARS_GOLDEN}"
  ZPR_TRZ_OLD="${ZPR_VARS_WORK}/old_version.trz")
target_link_libraries(engine_trz_reader_tests PRIVATE GTest::gtest GTest::gtest_main)
add_dependencies(engine_trz_reader_tests engine_variables_images)
add_test(NAME engine_trz_reader_tests COMMAND engine_trz_reader_tests)
set_tests_properties(engine_trz_reader_tests PROPERTIES TIMEOUT 120 LABELS "host;asan;trz")

# The round trip from the TRZ writer to the reader over random images: the writer's half
# (Python) describes and writes them, this plain process asks the reader every question.
add_executable(engine_trz_roundtrip_check tests/trz_roundtrip_check.cpp src/vtzprtrz.c)
target_include_directories(engine_trz_roundtrip_check PRIVATE include tests)
target_compile_options(engine_trz_roundtrip_check PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
target_link_options(engine_trz_roundtrip_check PRIVATE -fsanitize=address,undefined)
get_filename_component(trz_writer_dir ${ZPR_TRZ_WRITER} DIRECTORY)
add_test(NAME trz_roundtrip_fuzz COMMAND ${ZPR_PYTHON_EXECUTABLE} ${trz_writer_dir}/tests/trz_roundtrip_fuzz.py
  $<TARGET_FILE:engine_trz_roundtrip_check> --cases 2000)
set_tests_properties(trz_roundtrip_fuzz PROPERTIES TIMEOUT 120 LABELS "host;trz;fuzz")

# libFuzzer over the reader: clang, a plain process, a bounded run as a test.
find_program(ZPR_VARS_CLANG NAMES clang-14 clang PATHS /usr/bin NO_DEFAULT_PATH)
find_program(ZPR_VARS_CLANGXX NAMES clang++-14 clang++ PATHS /usr/bin NO_DEFAULT_PATH)
if(ZPR_VARS_CLANG AND ZPR_VARS_CLANGXX)
  set(trz_fuzz_bin ${ZPR_VARS_WORK}/engine_trz_fuzz)
  set(trz_fuzz_flags -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  add_custom_command(OUTPUT ${trz_fuzz_bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZPR_VARS_WORK}/fuzz-corpus ${ZPR_VARS_WORK}/fuzz-artifacts
      ${ZPR_VARS_WORK}/fuzz-seeds
    COMMAND ${CMAKE_COMMAND} -E copy ${ZPR_VARS_GOLDEN} ${ZPR_VARS_WORK}/old_version.trz ${ZPR_VARS_WORK}/fuzz-seeds
    COMMAND ${ZPR_VARS_CLANG} -std=c17 ${trz_fuzz_flags} -I${CMAKE_CURRENT_SOURCE_DIR}/include
      -c ${CMAKE_CURRENT_SOURCE_DIR}/src/vtzprtrz.c -o ${ZPR_VARS_WORK}/vtzprtrz_fuzz.o
    COMMAND ${ZPR_VARS_CLANGXX} -std=c++20 ${trz_fuzz_flags} -I${CMAKE_CURRENT_SOURCE_DIR}/include
      -I${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/trz_fuzz.cpp
      ${ZPR_VARS_WORK}/vtzprtrz_fuzz.o -o ${trz_fuzz_bin}
    DEPENDS src/vtzprtrz.c include/vtzprtrz.h tests/trz_fuzz.cpp tests/trz_battery.hpp ${ZPR_VARS_GOLDEN}
      ${ZPR_VARS_WORK}/old_version.trz
    COMMENT "Building the TRZ reader fuzzer with clang" VERBATIM)
  add_custom_target(engine_trz_fuzz_bin ALL DEPENDS ${trz_fuzz_bin})
  # Seeds: the golden image and the old-version one. A crash, a sanitizer report or an
  # input taking over 10 s fails the run.
  add_test(NAME engine_trz_fuzz
    COMMAND ${trz_fuzz_bin} -max_total_time=20 -timeout=10 -max_len=4096 -rss_limit_mb=2048
      -print_final_stats=1 -artifact_prefix=${ZPR_VARS_WORK}/fuzz-artifacts/
      ${ZPR_VARS_WORK}/fuzz-corpus ${ZPR_VARS_WORK}/fuzz-seeds)
  set_tests_properties(engine_trz_fuzz PROPERTIES TIMEOUT 120 LABELS "host;trz;fuzz")
else()
  message(STATUS "clang not found: the TRZ reader fuzz test engine_trz_fuzz is skipped")
endif()

# Board tests of the modules, in the interpreter started from a standard-library archive
# with this tree's zprlib (and, for the start tests, with none or broken ones). Each test
# executable gets its own TRZ image, written from its symbols after every link.
set(ZPR_VARS_PYTHON_TESTS ${CMAKE_SOURCE_DIR}/target/python/tests)
file(GLOB ZPR_ZPRLIB_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zprlib/*.py)
set(ZPR_VARS_STDLIB ${ZPR_VARS_WORK}/stdlib.bcg CACHE INTERNAL "stdlib.bcg with this tree's zprlib, for tests")
function(zpr_vars_stdlib out)
  set(deps)
  foreach(pkg IN LISTS ARGN)
    if(pkg MATCHES "\\.py$")
      list(APPEND deps ${pkg})
    else()
      file(GLOB pkg_sources ${pkg}/*.py)
      list(APPEND deps ${pkg_sources})
    endif()
    list(APPEND packages --package ${pkg})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${ZPR_PYTHON_EXECUTABLE} ${ZPR_ARCHIVE_BUILDER} stdlib ${out} ${packages}
    DEPENDS ${ZPR_ARCHIVE_BUILDER} ${deps}
    COMMENT "Building ${out}" VERBATIM)
endfunction()
# The float-tolerance sequence's source, also as library code (it must stay exact there).
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/float_tolerance/FloatTolerance.py
  ${ZPR_VARS_WORK}/float_tolerance_lib.py COPYONLY)
zpr_vars_stdlib(${ZPR_VARS_STDLIB} ${CMAKE_CURRENT_SOURCE_DIR}/zprlib ${ZPR_VARS_WORK}/float_tolerance_lib.py)
zpr_vars_stdlib(${ZPR_VARS_WORK}/stdlib_no_zprlib.bcg)
zpr_vars_stdlib(${ZPR_VARS_WORK}/stdlib_bad_constants.bcg ${ZPR_VARS_FIXTURES}/zprlib_bad_constants/zprlib)
zpr_vars_stdlib(${ZPR_VARS_WORK}/stdlib_no_constants.bcg ${ZPR_VARS_FIXTURES}/zprlib_no_constants/zprlib)
add_custom_target(engine_variables_stdlibs DEPENDS ${ZPR_VARS_STDLIB} ${ZPR_VARS_WORK}/stdlib_no_zprlib.bcg
  ${ZPR_VARS_WORK}/stdlib_bad_constants.bcg ${ZPR_VARS_WORK}/stdlib_no_constants.bcg)

function(zpr_vars_board_test name)
  zpr_board_test(${name} SOURCES ${ARGN} tests/variables_fixture.cpp tests/variable_model.c
    ${ZPR_VARS_PYTHON_TESTS}/interp_fixture.cpp LIBS zpr_engine_variables zpr_engine)
  target_include_directories(${name} PRIVATE tests src ${ZPR_VARS_PYTHON_TESTS})
  target_compile_definitions(${name} PRIVATE ZPY_TEST_STDLIB="${ZPR_VARS_STDLIB}" ZPR_VARS_WORK="${ZPR_VARS_WORK}"
    ZPR_TRZ_GOLDEN="${ZPR_VARS_GOLDEN}" ZPR_TRZ_OLD="${ZPR_VARS_WORK}/old_version.trz"
    ZPR_VARS_MODEL_TRZ="${ZPR_VARS_WORK}/${name}.trz")
  add_dependencies(${name} engine_variables_stdlibs engine_variables_images)
  zpr_trz_image(OUTPUT ${ZPR_VARS_WORK}/${name}.trz DESCRIPTION ${ZPR_VARS_FIXTURES}/variable_model.json
    ELF_OF ${name})
endfunction()

zpr_vars_board_test(engine_variables_tests tests/variablemanager_test.cpp tests/variable_test.cpp
  tests/dynamic_variable_test.cpp)
zpr_vars_board_test(engine_variables_start_tests tests/variable_start_test.cpp)
