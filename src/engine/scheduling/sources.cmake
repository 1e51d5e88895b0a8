# The scheduler of stored jobs and the schedule routes.
list(APPEND TAVRIN_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/scheduler_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schedule_routes.cpp
)
