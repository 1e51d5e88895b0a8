# Channel management routes and the workflow-graph translator.
list(APPEND TAVRIN_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/workflow_graph_translator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel_management.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel_store_routes.cpp
)
