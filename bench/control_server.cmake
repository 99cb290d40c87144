zorvik_bench(control_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_server_bench.cpp LIBS zorvik_control zorvik_websocket zorvik_asio)
# The server's test peer reaches the client set and each page's backlog.
target_include_directories(bench_control_server PRIVATE ${CMAKE_SOURCE_DIR}/tests)
