if(TARGET zorvik_control AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/controller_bench.cpp)
  zorvik_bench(controller SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/controller_bench.cpp LIBS zorvik_control)
endif()
