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
