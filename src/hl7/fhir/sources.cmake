list(APPEND TAVRIN_HL7_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fhir_converter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fhir_routes.cpp
)
