zorvik_bench(control SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_events_bench.cpp LIBS zorvik_state)
