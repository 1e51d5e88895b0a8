# The retry queue and the operations stores (alerts, notification routes, scheduled jobs,
# connector metrics, diagnostics profiles).
target_sources(tavrin_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/queue_repository.cpp
  ${CMAKE_CURRENT_LIST_DIR}/operations_repositories.cpp
)
