# The anonymiser: field pass, seed matching, embedded-document pass and its editor routes.
target_sources(tavrin_editor PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/anonymizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/anonymizer_routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/embedded_pdf_payloads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/embedded_pdf_redaction.cpp
)
