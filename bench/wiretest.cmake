# Wire test: the analysis of a 24 s recording (with its peak heap) and the
# echo analysis's impulse response of 1 s, both at 48 kHz on one core.
zorvik_bench(wiretest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wiretest_bench.cpp
  LIBS zorvik_audio zorvik_platform)
