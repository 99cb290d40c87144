# Files per unity source in the modules and the tests.
set(ZORVIK_UNITY_BATCH 8)

# zorvik_module(<name> [DEPS targets...])
#   Builds src/zorvik/<name>/*.cpp into the library zorvik_<name> (static,
#   or shared in sanitizer builds: ZORVIK_LIBRARY_TYPE).
#   Headers are included as "zorvik/<name>/<file>.h".
function(zorvik_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(_srcs)
    add_library(zorvik_${name} ${ZORVIK_LIBRARY_TYPE} ${_srcs})
    # A module's files compile a few at a time as one source (a third less
    # compile time), so the files of a module keep their names at namespace
    # scope, anonymous namespaces included, apart.
    # GCC takes an included file for a header and then warns about
    # coroutine frames that hold a lambda; a unity source is no header.
    set_target_properties(zorvik_${name} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZORVIK_UNITY_BATCH})
    target_compile_options(zorvik_${name} PRIVATE -Wno-subobject-linkage)
    target_include_directories(zorvik_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(zorvik_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(zorvik_${name} INTERFACE)
    target_include_directories(zorvik_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(zorvik_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# zorvik_tests(<module> [LIBS targets...] [CONCURRENCY files...]
#              [SOUND_PROGRAM files...] [TIMEOUT seconds])
#   The module's tests/<module>/*_test.cpp files, discovered into CTest as
#   "<module>.<Suite>.<Case>", each case in a process of its own. The files
#   are built by kind into a few executables, each linked with LIBS, the
#   test support library and gtest_main:
#     <module>_tests              the plain tests
#     <module>_concurrency_tests  files named under CONCURRENCY or
#                                 *_concurrency_test.cpp: labelled
#                                 "concurrency", they run again under TSan
#     <module>_pulse_tests        *_pulse_test.cpp: they play through the
#                                 audio server's shared sinks, so they run
#                                 alone
#     <module>_x11_tests          *_x11_test.cpp: the shared virtual display
#                                 has one pointer and one keyboard focus, so
#                                 they run alone too
#     <module>_sound_program_tests  files named under SOUND_PROGRAM: sound
#                                 tests that judge the sound the program
#                                 itself (a process of its own) plays and
#                                 records. Labelled "sound_program", not with
#                                 the module: scripts/test runs them last,
#                                 against the program as users run it (a
#                                 Release build it makes meanwhile), named
#                                 by ZORVIK_SOUND_PROGRAM
#   A case has 120 s (the plain tests' TIMEOUT when given), a sound case
#   300 s.
#   Each executable is a unity build: its files are compiled a few at a
#   time as one source, which parses GoogleTest and the headers they share
#   once instead of per file (half the compile time of the tests). A file's
#   names at namespace scope, anonymous namespaces included, must therefore
#   differ from those of the module's other test files of its kind.
#   zorvik_test_target(<var> <module> <file>) names the executable holding
#   a file, for the dependencies and options one file needs.
#   In the thread-sanitizer build only the concurrency files are declared;
#   the target zorvik_concurrency_tests builds them and nothing else.
function(zorvik_tests module)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;CONCURRENCY;SOUND_PROGRAM" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(_kinds "")
  foreach(_src IN LISTS _tests)
    get_filename_component(_file ${_src} NAME)
    if(_file IN_LIST ARG_CONCURRENCY OR _file MATCHES "_concurrency_test\\.cpp$")
      set(_kind concurrency)
    elseif(ZORVIK_SANITIZE STREQUAL "thread")
      continue()
    elseif(_file IN_LIST ARG_SOUND_PROGRAM)
      set(_kind sound_program)
    elseif(_file MATCHES "_pulse_test\\.cpp$")
      set(_kind pulse)
    elseif(_file MATCHES "_x11_test\\.cpp$")
      set(_kind x11)
    else()
      set(_kind plain)
    endif()
    list(APPEND _srcs_${_kind} ${_src})
    list(APPEND _kinds ${_kind})
  endforeach()
  list(REMOVE_DUPLICATES _kinds)
  foreach(_kind IN LISTS _kinds)
    if(_kind STREQUAL "plain")
      set(_target ${module}_tests)
    else()
      set(_target ${module}_${_kind}_tests)
    endif()
    # One label per test (CTest's discovery cannot carry a list): the
    # module's name, or "concurrency" for the files run again under TSan.
    set(_labels ${module})
    if(_kind STREQUAL "concurrency")
      set(_labels concurrency)
      set_property(GLOBAL APPEND PROPERTY ZORVIK_CONCURRENCY_TESTS ${_target})
    elseif(_kind STREQUAL "sound_program")
      set(_labels sound_program)
    endif()
    set(_serial FALSE)
    set(_timeout 120)
    if(_kind STREQUAL "plain" AND ARG_TIMEOUT)
      set(_timeout ${ARG_TIMEOUT})
    endif()
    if(_kind MATCHES "^(pulse|x11|sound_program)$")
      set(_serial TRUE)
    endif()
    if(_kind MATCHES "^(pulse|sound_program)$")
      # A sound test measures again a run in which the machine's load cost
      # the test's own reference sound too: a few runs of a long measurement.
      set(_timeout 300)
    endif()
    add_executable(${_target} ${_srcs_${_kind}})
    foreach(_src IN LISTS _srcs_${_kind})
      get_filename_component(_stem ${_src} NAME_WE)
      set_property(GLOBAL PROPERTY ZORVIK_TEST_TARGET_${module}_${_stem} ${_target})
    endforeach()
    set_target_properties(${_target} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
      UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${ZORVIK_UNITY_BATCH})
    target_include_directories(${_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${_target} PRIVATE ${ARG_LIBS} zorvik_test_support GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${_target}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      TEST_PREFIX "${module}."
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${_labels}" TIMEOUT ${_timeout} RUN_SERIAL ${_serial}
      DISCOVERY_MODE PRE_TEST)
  endforeach()
endfunction()

# zorvik_test_dependencies(<module> FILES files... DEPENDS targets...)
#   Makes the executables holding these tests/<module>/ files depend on the
#   targets (programs and files the tests run or read); files this build
#   does not declare are passed over.
function(zorvik_test_dependencies module)
  cmake_parse_arguments(ARG "" "" "FILES;DEPENDS" ${ARGN})
  foreach(_file IN LISTS ARG_FILES)
    zorvik_test_target(_target ${module} ${_file})
    if(_target)
      add_dependencies(${_target} ${ARG_DEPENDS})
    endif()
  endforeach()
endfunction()

# zorvik_test_target(<var> <module> <file>)
#   Sets <var> to the test executable that holds tests/<module>/<file>, or
#   to "" where this build declares no such file (the thread-sanitizer
#   build declares only the concurrency tests).
function(zorvik_test_target var module file)
  get_filename_component(_stem ${file} NAME_WE)
  get_property(_target GLOBAL PROPERTY ZORVIK_TEST_TARGET_${module}_${_stem})
  set(${var} "${_target}" PARENT_SCOPE)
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

# zorvik_layering_data(<file>)
#   Writes what tests/layering.cmake checks the includes against: the
#   modules bottom to top (ZORVIK_MODULES) and, for each module's folder and
#   each test folder, the modules whose libraries its targets link, directly
#   or through other targets.
function(zorvik_layering_data file)
  foreach(_module IN LISTS ZORVIK_MODULES)
    get_property(_targets DIRECTORY ${CMAKE_SOURCE_DIR}/src/zorvik/${_module} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
      set(_module_of_${_target} ${_module})
    endforeach()
  endforeach()
  set(_text "set(ZORVIK_MODULES ${ZORVIK_MODULES})\n")
  set(_folders "")
  foreach(_module IN LISTS ZORVIK_MODULES)
    list(APPEND _folders src/zorvik/${_module})
  endforeach()
  file(GLOB _test_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
  foreach(_dir IN LISTS _test_dirs)
    if(IS_DIRECTORY ${_dir} AND EXISTS ${_dir}/CMakeLists.txt)
      file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_dir})
      list(APPEND _folders ${_rel})
    endif()
  endforeach()
  foreach(_folder IN LISTS _folders)
    get_property(_pending DIRECTORY ${CMAKE_SOURCE_DIR}/${_folder} PROPERTY BUILDSYSTEM_TARGETS)
    set(_seen "")
    set(_linked "")
    while(_pending)
      list(POP_FRONT _pending _target)
      if(_target IN_LIST _seen OR NOT TARGET ${_target})
        continue()
      endif()
      list(APPEND _seen ${_target})
      get_target_property(_imported ${_target} IMPORTED)
      if(_imported)
        continue()
      endif()
      get_target_property(_alias ${_target} ALIASED_TARGET)
      if(_alias)
        list(APPEND _pending ${_alias})
        continue()
      endif()
      if(DEFINED _module_of_${_target})
        list(APPEND _linked ${_module_of_${_target}})
      endif()
      get_target_property(_type ${_target} TYPE)
      set(_links "")
      if(NOT _type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(_direct ${_target} LINK_LIBRARIES)
        if(_direct)
          list(APPEND _links ${_direct})
        endif()
      endif()
      get_target_property(_interface ${_target} INTERFACE_LINK_LIBRARIES)
      if(_interface)
        list(APPEND _links ${_interface})
      endif()
      foreach(_link IN LISTS _links)
        # Plain target names only: generator expressions and the markers
        # CMake keeps for links made from other folders are not libraries.
        if(_link MATCHES "^[A-Za-z0-9_:.+-]+$" AND NOT _link MATCHES "^::@")
          list(APPEND _pending ${_link})
        endif()
      endforeach()
    endwhile()
    list(REMOVE_DUPLICATES _linked)
    string(MAKE_C_IDENTIFIER "${_folder}" _key)
    string(APPEND _text "set(LINKED_${_key} ${_linked})\n")
  endforeach()
  file(GENERATE OUTPUT ${file} CONTENT "${_text}")
endfunction()
