# The HIL road: a board process with a VT6230 (and a VT6204 and a VT6402) runs a HIL test
# image on the stepped clock; a Python host program stands at the board's pins.
zpr_board_executable(hil_board SOURCES hil_board.c LIBS zpr_hsvc_test_boot zpr_torlib_vt6230 zpr_torlib_host m)
zpr_host_test(it_hil_road SOURCES hil_road_test.cpp LIBS zpr_platform_board TIMEOUT 180)
target_compile_definitions(it_hil_road PRIVATE ZPR_HIL_BOARD_IMAGE="$<TARGET_FILE:hil_board>"
  ZPR_PYTHON="${ZPR_PYTHON_EXECUTABLE}" ZPR_HIL_HOST="${CMAKE_CURRENT_SOURCE_DIR}/hil_road_host.py"
  ZPR_PINS_PYTHON_DIR="${CMAKE_SOURCE_DIR}/target/sim/python" ZPR_BOARD_LAUNCHER="$<TARGET_FILE:zpr_board_launcher>")
add_dependencies(it_hil_road hil_board zpr_board_launcher)
