# The main API's message-store, audit, send and listener endpoints.
list(APPEND TAVRIN_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/manual_send.cpp
  ${CMAKE_CURRENT_LIST_DIR}/operations_routes.cpp
)
