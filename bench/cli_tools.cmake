zorvik_bench(cli_tools SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_tools_bench.cpp LIBS zorvik_cli)
