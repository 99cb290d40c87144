zorvik_bench(gemini SOURCES ${CMAKE_CURRENT_LIST_DIR}/gemini_protocol_bench.cpp LIBS zorvik_gemini)
