tavrin_benchmark(stores_bench ${CMAKE_CURRENT_LIST_DIR}/stores_messages.cpp)
