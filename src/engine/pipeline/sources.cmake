# The channel pipeline: contexts, filters and steps, runs and their records, dispatch, the
# inbound road with deployment, forwarding and the loop guard, and the lifecycle route.
list(APPEND TAVRIN_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/channel_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interface_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inbound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loop_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lifecycle_routes.cpp
)
# Deployment reads the desktop shell's stop-on-close setting.
list(APPEND TAVRIN_ENGINE_LIBRARIES tavrin_editor)
