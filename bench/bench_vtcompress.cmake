# The compact unit's bitstream packers and unpacker against zlib's deflate and inflate on
# the same 4 MiB input, interleaved in one run.
find_package(ZLIB)
if(ZLIB_FOUND)
  zpr_host_executable(zpr_bench_vtcompress ${CMAKE_CURRENT_LIST_DIR}/bench_vtcompress.cpp)
  target_include_directories(zpr_bench_vtcompress PRIVATE ${CMAKE_SOURCE_DIR}/target/boards/vt3741/tests)
  target_link_libraries(zpr_bench_vtcompress PRIVATE zpr_vtcompress ZLIB::ZLIB benchmark::benchmark)
else()
  message(STATUS "zlib not found: the packer benchmark zpr_bench_vtcompress is not built")
endif()
