# Playback: the jitter buffer's read in the output callback, and the output
# sink's resampling of model speech.
zorvik_bench(audio_playback
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_playback_bench.cpp
  LIBS zorvik_audio zorvik_platform)
