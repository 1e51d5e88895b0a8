# The retry-queue worker with its back-off and dead letters, and the queue routes.
list(APPEND TAVRIN_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/queue_hand_off.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queue_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queue_routes.cpp
)
