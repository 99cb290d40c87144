zorvik_bench(modes SOURCES ${CMAKE_CURRENT_LIST_DIR}/modes_capture_bench.cpp LIBS zorvik_modes)
zorvik_bench(modes_listen SOURCES ${CMAKE_CURRENT_LIST_DIR}/modes_listen_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/counting_allocator.cpp LIBS zorvik_modes)
target_include_directories(bench_modes_listen PRIVATE ${CMAKE_SOURCE_DIR}/tests)
