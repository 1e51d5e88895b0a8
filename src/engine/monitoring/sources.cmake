# Connector metrics with their dashboard, the integration diagnostics, and their routes.
list(APPEND TAVRIN_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/connector_monitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitoring_routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/integration_diagnostics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostics_routes.cpp
)
