zorvik_bench(modes SOURCES ${CMAKE_CURRENT_LIST_DIR}/modes_capture_bench.cpp LIBS zorvik_modes)
zorvik_bench(modes_listen SOURCES ${CMAKE_CURRENT_LIST_DIR}/modes_listen_bench.cpp LIBS zorvik_modes)
