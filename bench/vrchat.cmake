zorvik_bench(vrchat SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrchat_osc_bench.cpp LIBS zorvik_vrchat)
