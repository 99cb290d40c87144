zorvik_bench(config SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_lang.cpp LIBS zorvik_llm)
