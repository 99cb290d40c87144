# The start-up prerequisite check with both prerequisites present, which
# every engine start pays: wall time, and the resident memory the web-view
# probe adds.
zorvik_bench(prereq
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/prereq_bench.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/private_pulse.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/pulse.cpp
  LIBS zorvik_prereq zorvik_platform)
target_include_directories(bench_prereq PRIVATE ${CMAKE_SOURCE_DIR}/tests)
