# The transform workbench: route-map simulator, test runner, analyser, stores and routes.
list(APPEND TAVRIN_GATEWAY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/route_simulator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transform_analyzer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workbench_stores.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workbench_routes.cpp
)
