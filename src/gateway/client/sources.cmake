# The standalone interface engine's HTTP client.
list(APPEND TAVRIN_GATEWAY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/interface_engine_client.cpp
)
