# The device catalogue and name resolution against a private PulseAudio
# daemon with 30 endpoints: median per call and server listings per call.
zorvik_bench(audio_devices
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_devices_bench.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/private_pulse.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/pulse.cpp
  LIBS zorvik_audio zorvik_platform)
target_include_directories(bench_audio_devices PRIVATE ${CMAKE_SOURCE_DIR}/tests)
