# Status, runtime profile, integrations and insights: the engine's answers, or the local runtime's
# counts, channels as integrations and the insights report.
list(APPEND TAVRIN_GATEWAY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/insights_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/insights_routes.cpp
)
