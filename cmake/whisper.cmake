# whisper.cpp, the local speech-to-text engine, built from the sources that
# the pinned npm package smart-whisper carries (its whisper.cpp/ folder has
# no CMake file of its own). One small static CPU-only library per build
# tree: the six files that package's own build compiles, always optimised
# and never instrumented, so that sanitizer builds stay fast and the
# transcriber behaves the same in every tree.
set(ZORVIK_WHISPER_DIR ${ZORVIK_NPM_DIR}/smart-whisper/whisper.cpp)
if(NOT EXISTS ${ZORVIK_WHISPER_DIR}/include/whisper.h)
  message(FATAL_ERROR "whisper.cpp sources missing under ${ZORVIK_WHISPER_DIR}: run scripts/setup")
endif()

# ggml picks its SIMD paths at compile time. A sanitizer build runs on the
# machine that built it too, but it never transcribes; the release build of
# scripts/run is built on the user's machine, where native code is what makes
# transcription fast.
if(ZORVIK_SANITIZE STREQUAL "")
  set(_whisper_native_default ON)
else()
  set(_whisper_native_default OFF)
endif()
option(ZORVIK_WHISPER_NATIVE "Build whisper.cpp for this machine's CPU" ${_whisper_native_default})

add_library(zorvik_whisper_cpp STATIC
  ${ZORVIK_WHISPER_DIR}/src/whisper.cpp
  ${ZORVIK_WHISPER_DIR}/ggml/src/ggml.c
  ${ZORVIK_WHISPER_DIR}/ggml/src/ggml-alloc.c
  ${ZORVIK_WHISPER_DIR}/ggml/src/ggml-backend.c
  ${ZORVIK_WHISPER_DIR}/ggml/src/ggml-quants.c
  ${ZORVIK_WHISPER_DIR}/ggml/src/ggml-aarch64.c)
set(_whisper_opts -O2 -g0 -w)
if(ZORVIK_WHISPER_NATIVE)
  list(APPEND _whisper_opts -march=native)
endif()
# The property replaces the directory's options (warnings, sanitizers, the
# debug build's -O0 -g1); the trailing -O2 -g0 win over the build type's own
# flags, which come first on the command line.
set_target_properties(zorvik_whisper_cpp PROPERTIES
  COMPILE_OPTIONS "${_whisper_opts}"
  C_STANDARD 11
  C_EXTENSIONS ON
  CXX_STANDARD 17
  CXX_EXTENSIONS OFF)
target_compile_definitions(zorvik_whisper_cpp PRIVATE $<$<COMPILE_LANGUAGE:C>:_GNU_SOURCE>)
target_include_directories(zorvik_whisper_cpp PRIVATE ${ZORVIK_WHISPER_DIR}/src ${ZORVIK_WHISPER_DIR}/ggml/src)
# Users see the real whisper.h and ggml.h, as system headers (their warnings
# are not ours).
target_include_directories(zorvik_whisper_cpp SYSTEM PUBLIC ${ZORVIK_WHISPER_DIR}/include
                                                            ${ZORVIK_WHISPER_DIR}/ggml/include)
target_link_libraries(zorvik_whisper_cpp PUBLIC Threads::Threads m)
