# The engine's memory with one slot live: the program of this build tree,
# run against the fake account service and the fake live server.
zorvik_bench(engine_memory
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_memory_bench.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/private_pulse.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/pulse.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
  LIBS zorvik_account zorvik_loop zorvik_fake_live zorvik_fake_account zorvik_audio zorvik_platform)
target_include_directories(bench_engine_memory PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tools)
target_compile_definitions(bench_engine_memory PRIVATE ZORVIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_engine_memory murvane zorvik_runtime_files)
