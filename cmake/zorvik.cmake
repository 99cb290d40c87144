# zorvik_module(<name> [DEPS targets...])
#   Builds src/zorvik/<name>/*.cpp into the library zorvik_<name> (static,
#   or shared in sanitizer builds: ZORVIK_LIBRARY_TYPE).
#   Headers are included as "zorvik/<name>/<file>.h".
function(zorvik_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(_srcs)
    add_library(zorvik_${name} ${ZORVIK_LIBRARY_TYPE} ${_srcs})
    target_include_directories(zorvik_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(zorvik_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(zorvik_${name} INTERFACE)
    target_include_directories(zorvik_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(zorvik_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# zorvik_tests(<module> [LIBS targets...] [CONCURRENCY files...])
#   Every tests/<module>/*_test.cpp becomes its own executable
#   <module>_<name>_test linked with LIBS, the test support library and
#   gtest_main, discovered into CTest as "<module>.<Suite>.<Case>". Files
#   named under CONCURRENCY, or named *_concurrency_test.cpp, get the label
#   "concurrency" (they run again in the thread-sanitizer build). Files named
#   *_pulse_test.cpp run serially.
#   In the thread-sanitizer build only the CONCURRENCY files are declared;
#   the target zorvik_concurrency_tests builds them and nothing else.
function(zorvik_tests module)
  cmake_parse_arguments(ARG "" "" "LIBS;CONCURRENCY" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(_src IN LISTS _tests)
    get_filename_component(_stem ${_src} NAME_WE)
    get_filename_component(_file ${_src} NAME)
    # One label per test (CTest's discovery cannot carry a list): the
    # module's name, or "concurrency" for the files run again under TSan.
    set(_labels ${module})
    if(_file IN_LIST ARG_CONCURRENCY OR _file MATCHES "_concurrency_test\\.cpp$")
      set(_labels concurrency)
    elseif(ZORVIK_SANITIZE STREQUAL "thread")
      continue()
    endif()
    set(_target ${module}_${_stem})
    # Tests that play through the audio server's shared sinks run alone, so
    # no other test's sound reaches what they record.
    set(_serial FALSE)
    if(_file MATCHES "_pulse_test\\.cpp$")
      set(_serial TRUE)
    endif()
    # Tests on the shared virtual display (one pointer, one keyboard focus)
    # run alone too.
    if(_file MATCHES "_x11_test\\.cpp$")
      set(_serial TRUE)
    endif()
    add_executable(${_target} ${_src})
    if(_labels STREQUAL "concurrency")
      set_property(GLOBAL APPEND PROPERTY ZORVIK_CONCURRENCY_TESTS ${_target})
    endif()
    target_link_libraries(${_target} PRIVATE ${ARG_LIBS} zorvik_test_support GTest::gtest_main GTest::gmock)
    set_target_properties(${_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${_target}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      TEST_PREFIX "${module}."
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${_labels}" TIMEOUT 120 RUN_SERIAL ${_serial}
      DISCOVERY_MODE PRE_TEST)
  endforeach()
endfunction()

# zorvik_bench(<name> SOURCES files... LIBS targets...)
#   The target zorvik_benchmarks builds every benchmark. In sanitizer builds
#   they are left out of the default target: nothing there runs them, and
#   scripts/test builds them while the tests run, when the processor is idle.
function(zorvik_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET zorvik_benchmarks)
    add_custom_target(zorvik_benchmarks)
  endif()
  add_executable(bench_${name} ${ARG_SOURCES})
  add_dependencies(zorvik_benchmarks bench_${name})
  if(NOT ZORVIK_SANITIZE STREQUAL "")
    set_target_properties(bench_${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
