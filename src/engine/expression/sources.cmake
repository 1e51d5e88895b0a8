# The channel expression language: values, parser, bounded evaluator, templates and functions.
list(APPEND TAVRIN_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/expression_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/expression_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/expression_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/expression_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/expression_methods.cpp
  ${CMAKE_CURRENT_LIST_DIR}/expression_static_checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/expression_templates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/expression_functions.cpp
)
