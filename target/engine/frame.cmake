# Model-block interface: the runtime that generated model code calls (initialisation,
# assertions, signal generators) and the single-processor application frame
# `mbi_sim_engine`, which each board image compiles against its own model.
zpr_board_library(zpr_mbi_runtime src/mbi_runtime.c src/mbi_siggen.c)
target_include_directories(zpr_mbi_runtime PUBLIC include)
target_link_libraries(zpr_mbi_runtime PUBLIC zpr_torlib_kernel)

zpr_board_test(engine_mbi_siggen_tests SOURCES tests/mbi_siggen_test.cpp LIBS zpr_mbi_runtime zpr_ktest_support)
zpr_board_test(engine_mbi_runtime_tests SOURCES tests/mbi_runtime_test.cpp LIBS zpr_mbi_runtime zpr_ktest_support)
target_link_options(engine_mbi_runtime_tests PRIVATE -Wl,--wrap=vt3626_init)
