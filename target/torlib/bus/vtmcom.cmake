# Master/slave channels: word and burst forms.
target_sources(zpr_torlib_bus PRIVATE vtmcom_data.c vtmcom_fifo.c vtmcom_fw.c vtmcom_fxpb.c)
zpr_board_test(vtmcom_test SOURCES tests/vtmcom_test.cpp tests/vtmcom_fxpb_test.cpp tests/vtmcom_fixture.cpp
  LIBS zpr_ktest_support zpr_torlib_bus zpr_sim_mslave TIMEOUT 300)
target_compile_definitions(vtmcom_test PRIVATE ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
add_dependencies(vtmcom_test zpr_board_launcher zpr_mslave)
zpr_board_test(vtmcom_slave_test SOURCES tests/vtmcom_slave_test.cpp tests/vtmcom_fixture.cpp
  LIBS zpr_ktest_support zpr_torlib_bus zpr_sim_mslave TIMEOUT 300)
target_compile_definitions(vtmcom_slave_test PRIVATE ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
add_dependencies(vtmcom_slave_test zpr_board_launcher zpr_mslave)
