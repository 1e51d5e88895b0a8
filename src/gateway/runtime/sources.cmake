# Runtime configurations: validation, sample simulation, lifecycle, status and history, from the
# engine or from the local runtime's channels.
list(APPEND TAVRIN_GATEWAY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/runtime_configurations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime_routes.cpp
)
