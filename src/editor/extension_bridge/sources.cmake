# The extension bridge: its settings file, the service with its loopback servers, the WebSocket
# protocol and its editor routes.
target_sources(tavrin_editor PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bridge_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extension_bridge_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_routes.cpp
)
