zorvik_bench(account SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_bench.cpp LIBS zorvik_account zorvik_fake_account)
