# The connection editor's model and its routes: connections as channel rows, forwarding, the
# migration of browser drafts and the injection into a running listener.
list(APPEND TAVRIN_GATEWAY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/connection_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_routes.cpp
)
