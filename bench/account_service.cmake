zorvik_bench(account_service SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_service_bench.cpp LIBS zorvik_account zorvik_fake_account)
target_include_directories(bench_account_service PRIVATE ${CMAKE_SOURCE_DIR}/tests)
