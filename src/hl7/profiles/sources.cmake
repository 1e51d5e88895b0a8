list(APPEND TAVRIN_HL7_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/profile_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_overlay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pdf_drafting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_index_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stored_profiles.cpp
)
