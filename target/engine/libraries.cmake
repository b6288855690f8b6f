# The sequence libraries over the variable module: stimuli (stimuluslib) and condition
# watchers (watcherlib), filled into the engine's module slots by its start.
zpr_board_library(zpr_engine_stimulus
  src/vtzprwatcher.c src/vtzprwatcher_rpn.c src/vtzprstimulus.c src/vtzprstimulus_compose.c)
target_include_directories(zpr_engine_stimulus PUBLIC include)
target_link_libraries(zpr_engine_stimulus PUBLIC zpr_engine_variables zpr_engine zpr_python zpr_engine_base)

# The serial channel library (rs232lib) over the board library's serial channels.
zpr_board_library(zpr_engine_rs232
  src/vtzprrs232lib.c src/vtzprrs232libmodule.c src/vtzprrs232libhandle.c src/vtzprrs232libvtser.c)
target_include_directories(zpr_engine_rs232 PUBLIC include)
target_link_libraries(zpr_engine_rs232 PUBLIC zpr_engine zpr_engine_variables zpr_torlib_io zpr_torlib_kernel)

# ---- tests ----
# One executable for both modules, in the variable tests' interpreter and model memory.
zpr_vars_board_test(engine_stimulus_tests tests/stimulus_test.cpp tests/watcher_test.cpp tests/stimulus_fixture.cpp)
target_link_libraries(engine_stimulus_tests PRIVATE zpr_engine_stimulus)
