# Queue history: stored messages with their delivery state, filtered, sorted and paged, and one
# message with its events, attempts, trace and transform evidence.
list(APPEND TAVRIN_GATEWAY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/queue_history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queue_history_routes.cpp
)
