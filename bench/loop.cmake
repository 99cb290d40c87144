zorvik_bench(loop SOURCES ${CMAKE_CURRENT_LIST_DIR}/loop_bench.cpp LIBS zorvik_loop)
