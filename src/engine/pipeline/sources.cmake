# The channel pipeline: contexts, filters and steps, runs and their records, and dispatch.
list(APPEND TAVRIN_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/channel_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interface_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
)
