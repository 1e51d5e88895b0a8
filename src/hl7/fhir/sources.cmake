list(APPEND TAVRIN_HL7_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fhir_from_v2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fhir_routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fhir_to_v2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fhir_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fhir_vocabulary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fhir_vocabulary_data.cpp
)
