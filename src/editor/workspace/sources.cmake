# The workspace file service and its "/api/workspace" routes.
target_sources(tavrin_editor PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/workspace_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workspace_api.cpp
)
