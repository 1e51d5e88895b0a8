# Installer download links.
list(APPEND TAVRIN_WEB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/blob_sas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/downloads_routes.cpp
)
