# Channel and listener views of the engine screens, and the channel and engine-route routes with
# their local answers.
list(APPEND TAVRIN_GATEWAY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/channel_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_channel_routes.cpp
)
