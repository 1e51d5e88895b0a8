# Message activity: the engine screens' views of stored messages, their events, delivery attempts
# and journeys, and the local ingest, send, replay and dead-letter.
list(APPEND TAVRIN_GATEWAY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/message_activity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_routes.cpp
)
