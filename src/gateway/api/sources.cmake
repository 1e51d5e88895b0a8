# The route group's frame (gate, fallback policy, proxy step, local envelope) and the routes that
# only pass through to the engine.
list(APPEND TAVRIN_GATEWAY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/gateway_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interface_engine_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/passthrough_routes.cpp
)
