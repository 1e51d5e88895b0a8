# The HTTP load driver is a plain program, run by bench/run.sh against a started server.
add_executable(http_load ${CMAKE_CURRENT_LIST_DIR}/http_load.cpp)
target_link_libraries(http_load PRIVATE Poco::Net Poco::Foundation Threads::Threads)
set_target_properties(http_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-tools)
