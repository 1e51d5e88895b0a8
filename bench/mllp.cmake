# The MLLP road: a load driver (a plain program, run by bench/run_mllp.sh against a started
# server or a peer) and the tool that prepares a data directory with a listener channel.
add_executable(mllp_load ${CMAKE_CURRENT_LIST_DIR}/mllp_load.cpp)
target_link_libraries(mllp_load PRIVATE Threads::Threads)
set_target_properties(mllp_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-tools)
add_executable(mllp_road_setup ${CMAKE_CURRENT_LIST_DIR}/mllp_road_setup.cpp)
target_link_libraries(mllp_road_setup PRIVATE tavrin_platform)
set_target_properties(mllp_road_setup PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-tools)
# What slow and unfinished clients cost the HTTP server and the MLLP listeners (in-process).
add_executable(net_bounds_load ${CMAKE_CURRENT_LIST_DIR}/net_bounds_load.cpp)
target_link_libraries(net_bounds_load PRIVATE tavrin_engine)
set_target_properties(net_bounds_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-tools)
# What one fdatasync of a log page costs on the data folder's disk, the floor of a durable ACK.
add_executable(sync_probe ${CMAKE_CURRENT_LIST_DIR}/sync_probe.cpp)
set_target_properties(sync_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-tools)
