# Configuration and package manifests and snapshots: the local manifests, their import, package
# previews, the snapshot files, and their routes.
list(APPEND TAVRIN_GATEWAY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/configuration_manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest_routes.cpp
)
