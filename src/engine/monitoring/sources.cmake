# Connector metrics with their dashboard, and the routes of monitoring.
list(APPEND TAVRIN_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/connector_monitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitoring_routes.cpp
)
