# Processing definitions: the contract, its validation and its execution with evidence.
list(APPEND TAVRIN_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/processing_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processing_validation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processing_engine.cpp
)
