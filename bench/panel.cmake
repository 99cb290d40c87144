# The panel window on a display (run under the test display of scripts/test,
# or any DISPLAY): bridge round trip, a hover pass's X11 queries, start to
# first map.
if(TARGET zorvik_panel_gtk)
  zorvik_bench(panel SOURCES ${CMAKE_CURRENT_LIST_DIR}/panel_bench.cpp LIBS zorvik_overlay zorvik_platform zorvik_asio)
  target_include_directories(bench_panel PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_panel PRIVATE ZORVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZORVIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(bench_panel zorvik_panel_gtk)
  if(TARGET murvane_test_panel)
    add_dependencies(bench_panel murvane_test_panel)
  endif()
endif()
