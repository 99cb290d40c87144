# Audio input: speech detection per frame, the microphone callback, and the
# device-rate to 16 kHz resampler.
zorvik_bench(audio_input
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_input_bench.cpp
  LIBS zorvik_audio)
target_compile_definitions(bench_audio_input PRIVATE ZORVIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_audio_input zorvik_runtime_files)
target_include_directories(bench_audio_input PRIVATE ${CMAKE_SOURCE_DIR}/tests)
