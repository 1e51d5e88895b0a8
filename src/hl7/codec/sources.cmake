# The HL7 v2 codec: parser, parent links, path lookup, field paths, validation and
# acknowledgements.
list(APPEND TAVRIN_HL7_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mark_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parent_links.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_records_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/field_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/validation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/charset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/answer_bound.cpp
)
