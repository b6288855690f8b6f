# The sequences' CAN message library (canmmbaselib) over the model's multi-message blocks,
# found through the variable description; filled into the engine's module slot by its start.
zpr_board_library(zpr_engine_canmm
  src/vtzprcanmmbaselib.c src/vtzprcanmmcontroller.c src/vtzprcanmmchannel.c src/vtzprcanmmmessage.c
  src/vtzprcanmmmessagetx.c src/vtzprcanmmmessagerx.c)
target_include_directories(zpr_engine_canmm PUBLIC include)
target_link_libraries(zpr_engine_canmm PUBLIC zpr_engine zpr_engine_variables zpr_engine_base)

# ---- tests ----
# In the engine as an image starts it, over the tests' own model memory and TRZ image; the
# library's types and the zprlib classes on them.
zpr_entry_test(engine_canmm_tests tests/canmm_test.cpp tests/canmm_classes_test.cpp tests/canmm_model.c)
zpr_trz_image(OUTPUT ${ZPR_VARS_WORK}/engine_canmm_tests.trz DESCRIPTION ${ZPR_VARS_FIXTURES}/canmm_model.json
  ELF_OF engine_canmm_tests)
target_compile_definitions(engine_canmm_tests PRIVATE ZPR_CANMM_TRZ="${ZPR_VARS_WORK}/engine_canmm_tests.trz")
