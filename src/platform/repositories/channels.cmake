target_sources(tavrin_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/channel_repository.cpp
  ${CMAKE_CURRENT_LIST_DIR}/definition_repository.cpp
)
