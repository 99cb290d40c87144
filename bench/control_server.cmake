zorvik_bench(control_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_server_bench.cpp LIBS zorvik_control zorvik_websocket)
