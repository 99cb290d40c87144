# cmake -DROOT=<source folder> -P tests/lint.cmake
# Refuses source forms that GCC 12 compiles into broken coroutines: a
# `co_await` in the condition of an if, while or switch (bind the result to
# a local first). See the compiler notes in zorvik/loop/loop.h.
file(GLOB_RECURSE sources
  "${ROOT}/src/*.cpp" "${ROOT}/src/*.h"
  "${ROOT}/tests/*.cpp" "${ROOT}/tests/*.h"
  "${ROOT}/tools/*.cpp" "${ROOT}/tools/*.h"
  "${ROOT}/bench/*.cpp" "${ROOT}/bench/*.h")
set(found "")
foreach(path IN LISTS sources)
  file(STRINGS "${path}" lines REGEX "(if|while|switch) \\(!?\\(?co_await|(&&|\\|\\|) !?co_await")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH rel "${ROOT}" "${path}")
    string(STRIP "${line}" line)
    string(APPEND found "  ${rel}: ${line}\n")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "co_await in a condition (bind the result to a local first):\n${found}")
endif()
