list(APPEND TAVRIN_HL7_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/hl7_defs_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hl7_defs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/definition_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spec_catalog_file.cpp
)
