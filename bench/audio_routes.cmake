# Audio routes: the pass-through's callbacks, a live route's stop and the
# route check; on the audio server (when one answers), click latency and
# glitches of the three ways audio is routed.
zorvik_bench(audio_routes
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_routes_bench.cpp
  LIBS zorvik_audio zorvik_platform)
